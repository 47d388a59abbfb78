// POST /api/brief through the real router and hub: a scripted desktop client answers the MCP
// catalogue, the skills come from a fresh skills root, the tools from the full catalogue.
#include <gtest/gtest.h>

#include <thread>

#include "agent/prompt_services.hpp"
#include "hub/client_hub.hpp"
#include "packs/brief_service.hpp"
#include "packs/skill_catalog.hpp"
#include "runner/plan_services.hpp"
#include "server/tests/packs/skill_fixture.hpp"
#include "hub/client_registry.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/scripted_client.hpp"

namespace qyx {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Connects the brief route to real skill and brief code by installing functions in the
// process-wide service tables, then starts a loopback hub. A request goes through the router to
// those functions, and a connected client supplies the MCP servers. Because the tables are shared
// by the whole process, the fixture saves them when it is constructed and puts them back after
// each test.
struct BriefRoute : testing::SkillRoot {
  agent::PromptServices saved_prompt = agent::prompt_services();
  runner::PlanServices saved_plan = runner::plan_services();
  testing::LoopbackHub loop;

  void SetUp() override {
    SkillRoot::SetUp();
    // Changes one function in a copy of the saved table, so the other services stay as they were.
    // The plan table below is treated the same way.
    auto prompt = saved_prompt;
    prompt.load_skill_catalog = [](std::string_view project) { return packs::load_skill_catalog(project); };
    agent::install_prompt_services(prompt);
    auto plan = saved_plan;
    plan.build_prompt_brief = packs::prompt_brief;
    runner::install_plan_services(plan);
    auto started = loop.start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  // Without this, later tests in the same process would go on using this fixture's skill loader
  // and brief builder.
  void TearDown() override {
    agent::install_prompt_services(saved_prompt);
    runner::install_plan_services(saved_plan);
    SkillRoot::TearDown();
  }
  json post_brief(const json& body) {
    auto r = testing::http_request(static_cast<int>(loop.server->port()), "POST", "/api/brief", body.dump(),
                                   {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A client connects on its own time, so the registry is polled for up to 10 seconds. Running out
  // of time is not reported here; the checks after the request then fail.
  void wait_for_client() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (hub::list_clients(*loop.state.clients).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
  }
};

// With nothing to match, the lists are empty arrays and the single skill is null. The block is
// still written: it says that nothing matched and names the five unused skills, the same number as
// in unused_skills.
TEST_F(BriefRoute, EmptyPromptOnAFreshSkillsRoot) {
  const json b = post_brief({{"message", ""}, {"project", ""}});
  for (const char* k : {"items", "skills", "hidden_tools", "mcp_servers", "all_mcp_scores", "packs"})
    EXPECT_EQ(b[k], json::array()) << k;
  EXPECT_EQ(b["skill"], nullptr);
  EXPECT_EQ(b["block"],
            "\n\n## ПОДСКАЗКА (preprocessing, top-10)\nЯвных совпадений по инструментам/скиллам/MCP нет; сначала уточни "
            "задачу или используй базовые tools.\n- ПРОАКТИВНО: скиллы без использования: autocad, egm, marketing, "
            "spec-kit, ub-mode. Предложи пользователю убрать/уточнить их; не добавляй новые скиллы без согласия.");
  ASSERT_EQ(b["unused_skills"].size(), 5u);
  for (const auto& u : b["unused_skills"]) {
    EXPECT_EQ(u["scope"], "system") << u;
    EXPECT_TRUE(u["category"].is_string()) << u;
  }
}

TEST_F(BriefRoute, TheClientsMcpServerIsPicked) {
  // " Files " has to come back trimmed. The second server has the text "true" instead of a
  // boolean, which does not count as enabled, so X must be missing from the scores.
  const json catalogue = json::parse(R"({"loading":false,"servers":[
      {"enabled":true,"name":" Files ","note":"","tools":[{"name":"read","description":"Read a file"}]},
      {"enabled":"true","name":"X","tools":[]}]})");
  // The callback holds the catalogue by reference. It is declared before the client and so
  // destroyed after it.
  testing::ScriptedClient client(loop.base, "c1", "local_mcp_catalog", {.answer = [&](const json& job) -> json {
                                   return job["name"] == "local_mcp_catalog" ? catalogue : json::object();
                                 }});
  // The catalogue comes from the client, so a request sent before it is registered could find no
  // servers.
  wait_for_client();
  const json b = post_brief({{"message", "use files server"}, {"project", ""}});
  EXPECT_EQ(b["all_mcp_scores"], json::parse(R"([{"name":"Files","score":36}])"));
  EXPECT_EQ(b["mcp_servers"], json({"Files"}));
  EXPECT_EQ(b["items"][0]["kind"], "mcp");
  EXPECT_EQ(b["items"][0]["score"], 36);
  EXPECT_NE(b["block"].get<std::string>().find("\n- ВАЖНО: MCP Files уже включён на этот ход."), std::string::npos);
  // The client may have received other jobs as well, so the whole list is searched for the
  // catalogue request.
  bool asked = false;
  for (const auto& job : client.jobs()) asked = asked || job["name"] == "local_mcp_catalog";
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace qyx
