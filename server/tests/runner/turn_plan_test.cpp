// The word tests of a prompt, the heuristic plan, the packs of a turn and the history budgets.
#include <gtest/gtest.h>

#include "llm/profile_store.hpp"
#include "runner/prompt_classify.hpp"
#include "runner/turn_plan.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::runner;
using nlohmann::json;
using qyx::testing::ScopedEnv;
using qyx::testing::TempHome;

namespace {

// Appends s to itself n times, so the character count is n times that of s whatever its byte
// length: 200 copies of a two-byte Cyrillic letter make 400 bytes. With n of zero or less the
// result is empty.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// The length limit lies between 320 and 321 characters. One attached image is enough to make even
// "hello" a project-manager prompt, but a leading /simple beats both the images and a work word. A
// prompt that opens as a question still counts as work when a request follows it, as in "почему
// тест падает? исправь".
TEST(PromptClassify, ModeOfPrompts) {
  struct Case {
    std::string prompt;
    std::size_t images;
    bool pm;
  } cases[] = {
      {"Какой prefix у ключей?", 0, true},  // "fix" inside "prefix"
      {"Что такое dxf?", 0, false},        // a question skips the work words
      {"dxf в pdf", 0, true},
      {repeat("a", 320), 0, false},
      {repeat("a", 321), 0, true},
      {repeat("я", 200), 0, false},  // characters, not bytes
      {"hello", 1, true},
      {"hello", 3, true},
      {"/project /simple", 0, false},
      {"Просто ответь, как реализовать X", 0, false},
      {"   ", 0, false},
      {"привет", 0, false},
      {"почему тест падает? исправь", 0, true},
      {"что такое docker?", 0, false},
      {"project manager please", 0, true},
      {"/simple нарисуй", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_prompt_complexity(c.prompt, c.images), c.pm) << c.prompt;
}

// Work words beat the fresh words: "курс" or "сегодня" next to running tests or git gives false.
// The upper-case "ПОГОДА" row needs case folding that covers Cyrillic, not just ASCII.
TEST(PromptClassify, FreshFactIntents) {
  struct Case {
    const char* prompt;
    bool fresh;
  } cases[] = {
      {"Какая погода сегодня", true},
      {"Запусти тесты и скажи курс доллара", false},
      {"git status за сегодня", false},
      {"What is new in release 2026?", true},
      {"ПОГОДА", true},
      {"напиши функцию", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_prompt_intents(c.prompt), c.fresh) << c.prompt;
}

// Words are found as substrings, so "build" brings the ui pack through its "ui" and "rapid" the
// docs pack through its "api". The expected lists are compared in order: core comes first and mcp
// last, whatever the order of the words in the prompt. A server is chosen when the prompt names it
// in any letter case; with none named the list holds the marker "__none__" instead of being empty.
TEST(HeuristicPlan, PacksAndServersOfPrompts) {
  using V = std::vector<std::string>;
  struct Case {
    const char* prompt;
    V enabled;
    V packs;
    V mcp;
  } cases[] = {
      {"git diff", {}, {"core", "code", "git", "mcp"}, {"__none__"}},
      {"build", {}, {"core", "ui", "mcp"}, {"__none__"}},
      {"rapid", {}, {"core", "docs", "mcp"}, {"__none__"}},
      {"найди в интернете", {}, {"core", "code", "mcp"}, {"__none__"}},
      {"открой чертёж в autocad", {"AutoCAD", "other"}, {"core", "mcp"}, {"AutoCAD"}},
      {"", {"AutoCAD"}, {"core", "mcp"}, {"__none__"}},
      {"Поиск по сайту в JSON, расчёт сервис", {}, {"core", "code", "web", "data", "fem", "ops", "mcp"}, {"__none__"}},
  };
  for (const auto& c : cases) {
    const auto plan = heuristic_plan(c.prompt, c.enabled);
    EXPECT_EQ(plan.tool_packs, c.packs) << c.prompt;
    EXPECT_EQ(plan.mcp_servers, c.mcp) << c.prompt;
    EXPECT_TRUE(plan.skills.empty());
    // The heuristic leaves these optional settings unset, which differs from setting them to zero
    // or to an empty value.
    EXPECT_FALSE(plan.temperature || plan.thinking || plan.skill || plan.top_p);
  }
}

// Packs keep their first position and appear once. In the first row the brief's unknown "nope",
// the repeated "code" and the number 5 drop out, and only web is added at the end. When core is
// missing it goes to the front, while missing mcp and web go to the back, as in core, git, mcp,
// web.
TEST(HeuristicPlan, TurnPacksTakeKnownBriefPacksAndAlwaysCoreMcpWeb) {
  using V = std::vector<std::string>;
  EXPECT_EQ(merge_turn_packs({"core", "code", "mcp"}, json{"web", "nope", "code", 5}), (V{"core", "code", "mcp", "web"}));
  EXPECT_EQ(merge_turn_packs({"git"}, json(nullptr)), (V{"core", "git", "mcp", "web"}));
  EXPECT_EQ(merge_turn_packs({}, json{"stores"}), (V{"core", "stores", "mcp", "web"}));
  EXPECT_EQ(plan_thinking("high"), "high");
  EXPECT_EQ(plan_thinking("extreme"), std::nullopt);
}

TEST(HistoryBudget, SendBudgetByMode) {
  ScopedEnv off("QYX_HISTORY_TOKENS", nullptr);
  // Here 80000 - 12000 leaves 68000, and a further 500 is held back, giving 67500. With the mode
  // flag false the result is a quarter of the last argument, 100000 / 4 = 25000.
  EXPECT_EQ(send_history_budget(80000, 12000, true, 100000), 67500u);
  EXPECT_EQ(send_history_budget(80000, 12000, false, 100000), 25000u);
  EXPECT_EQ(send_history_budget(1000, 12000, true, 100000), 2000u);           // raised to 2000
  EXPECT_EQ(send_history_budget(2000000, 0, true, 100000), 800000u);          // lowered to 800000
  EXPECT_EQ(send_history_budget(80000, 0, false, 4000), 1500u);  // max(1500, a quarter of 4000)
  EXPECT_EQ(budget_after_skills(5000, 0), 5000u);
  // 5000 - 4500 would leave 500, which is raised to the floor of 1000, so large skills can't
  // squeeze the history out completely.
  EXPECT_EQ(budget_after_skills(5000, 4500), 1000u);
  EXPECT_EQ(budget_after_skills(5000, 1000), 4000u);
  // The reserve has a floor of 256 and, with no size requested, reaches 4096 for a large context.
  // A request for 1000 in a context of 1000 is cut to half of it, 500.
  EXPECT_EQ(output_reserve(std::nullopt, 400), 256u);
  EXPECT_EQ(output_reserve(std::nullopt, 100000), 4096u);
  EXPECT_EQ(output_reserve(1000, 1000), 500u);
}

// A value is accepted as digits with at most one leading plus, and a number below 50 is raised to
// 50. The twenty nines don't fit in 64 bits and count as no setting.
TEST(HistoryBudget, EnvironmentOverride) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  } cases[] = {{"30", 50}, {"+4000", 4000}, {"-1", std::nullopt}, {"4k", std::nullopt}, {"", std::nullopt},
               {"+", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    ScopedEnv v("QYX_HISTORY_TOKENS", c.value);
    EXPECT_EQ(history_tokens_override(), c.want) << c.value;
    // An accepted override replaces the computed budget without the usual floor of 2000: "30"
    // gives 50 here too. Rejected values fall back to the computed 67500.
    EXPECT_EQ(send_history_budget(80000, 12000, true, 100000), c.want.value_or(67500)) << c.value;
  }
}

// Without a usable ratio the budget is 60% of the context, held between 2000 and 500000: 1000
// gives 600, raised to 2000. Ratios of 1.5 and 0.05 are out of range and give the 60% again, not
// the nearest bound, while 1.0 is still accepted.
TEST(HistoryBudget, OfContextSizeWithProfileRatio) {
  TempHome home;
  home.env.unset("QYX_HISTORY_TOKENS");
  EXPECT_EQ(history_token_budget(100000), 60000u);  // no profile
  EXPECT_EQ(history_token_budget(1000), 2000u);
  EXPECT_EQ(history_token_budget(10000000), 500000u);
  struct Case {
    double ratio;
    std::uint64_t want;
  } cases[] = {{1.5, 60000}, {0.05, 60000}, {0.3, 30000}, {1.0, 100000}};
  for (const auto& c : cases) {
    // The file is built afresh for each ratio, so it holds a single profile, and active must carry
    // that profile's name for its ratio to count.
    llm::ProfilesFile f;
    llm::Profile p;
    p.name = "p";
    p.compactRatio = c.ratio;
    f.profiles.push_back(p);
    f.active = "p";
    ASSERT_TRUE(llm::save_llm_profiles(f));
    EXPECT_EQ(history_token_budget(100000), c.want) << c.ratio;
  }
  // The stored profile still has the ratio 1.0, which would give 100000, so this shows that the
  // variable wins over the profile.
  home.env.set("QYX_HISTORY_TOKENS", "+4000");
  EXPECT_EQ(history_token_budget(100000), 4000u);
}

TEST(BasePrompt, LinuxLinesAndServedAddress) {
  {
    // A null value means the variable is unset, which lets the address given to
    // set_served_api_address through. The inner scope ends before the empty value is set further
    // down.
    ScopedEnv api("QYX_API_URL", nullptr);
    set_served_api_address("0.0.0.0", 47999);
    const std::string p = base_system_prompt();
    EXPECT_TRUE(p.starts_with("Ты — Vandrel, работаешь на Linux. Отвечай по-русски, кратко и по делу.\n\nОКРУЖЕНИЕ: Linux; /bin/sh.\n"));
    EXPECT_TRUE(p.ends_with("\nСЕРВЕРНЫЙ API: http://127.0.0.1:47999. Не угадывай порты и не сканируй localhost; используй "
                            "этот адрес и специализированные tools."));
    EXPECT_EQ(p.find("Windows"), std::string::npos);
    EXPECT_NE(p.find("/tmp и посторонние папки"), std::string::npos);
    set_served_api_address("192.168.1.5", 8000);
    EXPECT_NE(base_system_prompt().find("СЕРВЕРНЫЙ API: http://192.168.1.5:8000."), std::string::npos);
  }
  // Set but empty is not the same as unset: the empty value still wins over the served address
  // stored above, and the prompt shows no address.
  ScopedEnv api("QYX_API_URL", "");
  EXPECT_NE(base_system_prompt().find("\nСЕРВЕРНЫЙ API: . Не угадывай"), std::string::npos);
}
