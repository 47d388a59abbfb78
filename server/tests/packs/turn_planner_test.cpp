// The turn planner against the scripted endpoint: who gets a request and with what, and how
// each kind of answer is read and cleaned.
#include <gtest/gtest.h>

#include "packs/turn_planner.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

// Fills just the fields these tests use; the rest of the entry keeps its defaults. short_ has its
// underscore because short is a keyword.
agent::SkillEntry skill(std::string name, std::string short_ = "", std::string description = "") {
  agent::SkillEntry s;
  s.name = std::move(name);
  s.short_ = std::move(short_);
  s.description = std::move(description);
  return s;
}

// Wraps content as a non-streamed chat completion, where the planner's text sits at
// choices[0].message.content.
json answer_with(const std::string& content) {
  return fc::plain_json(json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}});
}

struct TurnPlanner : ::testing::Test {
  testing::FakeLlm fake;
  testing::ScopedEnv max{"QYX_SKILLS_MAX", nullptr};
  tools::PlanRequest req;
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    req.task = "почини сборку";
    req.project_path = "/p";
    // One skill has both texts and the other has no short one. The prompt shows the short text
    // when present and otherwise the description, so "long" must not appear for "refactor".
    req.skills = {skill("refactor", "Рефакторинг", "long"), skill("docs", "", "Документация")};
    req.mcp_servers = {"tekla", "files"};
    // The trailing slash and the spaces around the key are deliberate input: the request must
    // still go to /v1/chat/completions without a doubled slash and carry "Bearer sk-1".
    req.llm.api_base = fake.api_base() + "/";
    req.llm.api_key = "  sk-1 ";
    req.llm.model = "m1";
  }
  // Scripts a single planner reply and runs one turn with the current req, so a test changes req
  // before calling. EXPECT is used because ASSERT needs a function returning void.
  std::optional<agent::PlannerChoice> plan_answering(const std::string& content) {
    EXPECT_TRUE(fake.set_script(json{{"plan", json::array({answer_with(content)})}}));
    return packs::plan_turn(req);
  }
};

TEST_F(TurnPlanner, RequestBodyHeadersAndEligibility) {
  ASSERT_TRUE(plan_answering(R"({"skill":"docs"})"));
  json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer sk-1");
  const json& body = reqs[0]["json"];
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 450);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "почини сборку"}}));
  const std::string system = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(system.starts_with("Ты — планировщик параметров собственного запуска агента. Пользователь поставил задачу.\n"));
  EXPECT_TRUE(system.ends_with("\nПроект: /p\nЗадача пользователя:\nпочини сборку\nВерни только JSON.")) << system;
  // One search over the joined text fixes the order as well: servers, then the skills with one
  // line each, then a blank line before the project.
  EXPECT_NE(system.find("\nДоступные MCP: tekla, files\nСкиллы (выбирай по описанию):\n- refactor — Рефакторинг\n- docs — "
                        "Документация\n\nПроект:"),
            std::string::npos)
      << system;

  // An empty server list is spelled out in the prompt instead of leaving the line blank.
  req.mcp_servers.clear();
  EXPECT_NE(planner_prompt(req).find("Доступные MCP: (нет доступных MCP-серверов)\n"), std::string::npos);

  // A local endpoint without a key: a request without Authorization.
  ASSERT_TRUE(fake.reset());
  req.llm.api_key = " ";
  ASSERT_TRUE(packs::plan_turn(req));
  reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));

  // No key and a public base, or the model "echo": nothing is asked.
  ASSERT_TRUE(fake.reset());
  // The copy still has the blank key from above, so a base that is not local is what stops this
  // call. The reserved .invalid domain cannot resolve in any case.
  tools::PlanRequest public_base = req;
  public_base.llm.api_base = "http://planner.invalid/v1";
  EXPECT_FALSE(packs::plan_turn(public_base));
  // A key is set again and the base is the local one, which leaves the model name as the reason
  // for the refusal.
  req.llm.api_key = "sk";
  req.llm.model = "echo";
  EXPECT_FALSE(packs::plan_turn(req));
  EXPECT_EQ(fake.total_hits(), 0);
}

// Error statuses, a reply that is valid JSON but not an object, and a late reply all end as an
// empty choice, without an exception reaching the caller.
TEST_F(TurnPlanner, FailedExchangesGiveNoChoice) {
  for (const json& reply : {fc::status(429, "slow down"), fc::status(500, "boom"), fc::plain_json("not an object")}) {
    ASSERT_TRUE(fake.set_script(json{{"plan", json::array({reply})}}));
    EXPECT_FALSE(packs::plan_turn(req)) << reply.dump();
  }
  json late = answer_with(R"({"skill":"docs"})");
  late["delay"] = 5;
  ASSERT_TRUE(fake.set_script(json{{"plan", json::array({late})}}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(packs::plan_turn(req, {}, 300ms));
  // The bound sits well above the 300 ms limit to allow for a slow machine, yet below the delay of
  // the reply, so passing it means the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// Two kinds of bad input are kept apart. A wrong type, a null, a mixed array or a repeated key
// rejects the whole answer, while an unknown name or a number out of range is dropped and the rest
// kept. Temperature 7 and top_p 0 or 1.5 go; temperature 0 and top_p 1 stay.
TEST_F(TurnPlanner, AnswersAreReadAndCleaned) {
  // The cleaned lists follow fixed rules. Packs always include "core" and "mcp", lose repeats and
  // come out in a set order: web, code, web, Git becomes core, code, web, mcp, with "Git" dropped
  // for its capital. Servers keep repeats, and an empty list becomes "__none__". A single skill
  // also fills the list, and a list alone supplies its first entry as the skill.
  struct Case {
    const char* content;
    std::optional<json> want;  // {skill, skills, packs, mcp, thinking, temperature, top_p}
  } cases[] = {
      {"Вот план: {\"skill\":\"docs\",\"thinking\":\"high\"} — готово",
       json{{"skill", "docs"}, {"skills", {"docs"}}, {"packs", {"core", "mcp"}}, {"mcp", {"__none__"}},
            {"thinking", "high"}, {"temperature", nullptr}, {"top_p", nullptr}}},
      {"} нет {", std::nullopt},
      {R"({"temperature":"0.5"})", std::nullopt},
      {R"({"tool_packs":null})", std::nullopt},
      {R"({"tool_packs":["core",1]})", std::nullopt},
      {R"({"skill":"docs","skill":"refactor"})", std::nullopt},
      {R"({"skill":"nobody"})",
       json{{"skill", nullptr}, {"skills", json::array()}, {"packs", {"core", "mcp"}}, {"mcp", {"__none__"}},
            {"thinking", nullptr}, {"temperature", nullptr}, {"top_p", nullptr}}},
      {R"({"tool_packs":["web","code","web","Git"],"mcp_servers":["files","nope","files"],"skills":["refactor","docs","refactor"]})",
       json{{"skill", "refactor"}, {"skills", {"refactor", "docs"}}, {"packs", {"core", "code", "web", "mcp"}},
            {"mcp", {"files", "files"}}, {"thinking", nullptr}, {"temperature", nullptr}, {"top_p", nullptr}}},
      {R"({"tool_packs":["core","web"]})",
       json{{"skill", nullptr}, {"skills", json::array()}, {"packs", {"core", "web", "mcp"}}, {"mcp", {"__none__"}},
            {"thinking", nullptr}, {"temperature", nullptr}, {"top_p", nullptr}}},
      // Values the endpoint would refuse on the turn's later requests are dropped, the rest kept.
      {R"({"temperature":7,"top_p":0,"thinking":"ultra","skill":"docs"})",
       json{{"skill", "docs"}, {"skills", {"docs"}}, {"packs", {"core", "mcp"}}, {"mcp", {"__none__"}},
            {"thinking", nullptr}, {"temperature", nullptr}, {"top_p", nullptr}}},
      {R"({"top_p":1.5})",
       json{{"skill", nullptr}, {"skills", json::array()}, {"packs", {"core", "mcp"}}, {"mcp", {"__none__"}},
            {"thinking", nullptr}, {"temperature", nullptr}, {"top_p", nullptr}}},
      {R"({"temperature":0,"top_p":1,"thinking":"off"})",
       json{{"skill", nullptr}, {"skills", json::array()}, {"packs", {"core", "mcp"}}, {"mcp", {"__none__"}},
            {"thinking", "off"}, {"temperature", 0.0}, {"top_p", 1.0}}},
  };
  for (const auto& c : cases) {
    const auto got = read_planner_answer(c.content, req);
    // Both sides must agree on being empty, so past the next line c.want surely holds a value and
    // may be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.content;
    if (!got) continue;
    // Absent optionals become null, which lets one comparison check what was dropped together with
    // what was kept.
    const json have{{"skill", got->skill ? json(*got->skill) : json(nullptr)},
                    {"skills", got->skills},
                    {"packs", got->tool_packs},
                    {"mcp", got->mcp_servers},
                    {"thinking", got->thinking ? json(*got->thinking) : json(nullptr)},
                    {"temperature", got->temperature ? json(*got->temperature) : json(nullptr)},
                    {"top_p", got->top_p ? json(*got->top_p) : json(nullptr)}};
    EXPECT_EQ(have, *c.want) << c.content;
  }
  // Through the endpoint, prose around the object included.
  const auto through = plan_answering("План:\n{\"skill\": \"refactor\", \"tool_packs\": [\"git\"]}\nВсё.");
  ASSERT_TRUE(through);
  EXPECT_EQ(through->skill, "refactor");
  EXPECT_EQ(through->tool_packs, (std::vector<std::string>{"core", "git", "mcp"}));
}

// Fifteen known skills are all named in the answer, so a shorter list can come from the limit
// alone. Without the variable 12 remain, "0" leaves none and also clears the main skill, and "+3"
// is read as 3.
TEST_F(TurnPlanner, SkillCountLimit) {
  json names = json::array();
  req.skills.clear();
  // Starting at 10 gives the distinct names s10 to s24; a repeated name would be dropped and blur
  // the count.
  for (int i = 0; i < 15; ++i) {
    req.skills.push_back(skill("s" + std::to_string(10 + i)));
    names.push_back("s" + std::to_string(10 + i));
  }
  const std::string content = json{{"skills", names}}.dump();
  EXPECT_EQ(read_planner_answer(content, req)->skills.size(), 12u);
  ::setenv("QYX_SKILLS_MAX", "0", 1);
  const auto none = read_planner_answer(content, req);
  EXPECT_TRUE(none->skills.empty());
  EXPECT_FALSE(none->skill);
  ::setenv("QYX_SKILLS_MAX", "+3", 1);
  EXPECT_EQ(read_planner_answer(content, req)->skills.size(), 3u);
  EXPECT_TRUE(is_tool_pack_name("stores"));
  // Pack names are matched exactly, which is why "Git" was dropped from the answer above while
  // "git" was kept.
  EXPECT_FALSE(is_tool_pack_name("Git"));
}

}  // namespace
}  // namespace qyx::packs
