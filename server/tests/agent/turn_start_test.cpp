// The turn start's settings, endpoint check and vision rule as tables, and the echo exit read
// back from a real event channel.
#include "agent/turn_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/core/strings.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::agent;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::ScopedEnv;

namespace {

using Opt = std::optional<std::string_view>;

// Pins down the rules that decide how a turn begins. The parsers get their text directly from
// tables, and one test goes through environment variables to show that each reader is tied to its
// own name. The echo answer is what a turn gives when no model is set up: echo_exit takes the
// newest user text, sends the answer in short pieces and pauses after each. run_echo sends
// everything before it reads anything, on one thread, so the channel has to hold the whole answer.
llm::LlmSettings endpoint(std::string base, std::string key, std::string model = "m") {
  llm::LlmSettings s;
  s.api_base = std::move(base);
  s.api_key = std::move(key);
  s.model = std::move(model);
  return s;
}

// Runs the echo exit with a recording pause and returns its result, the pauses and the
// contents of the events it sent (every event must be a `text` event).
struct EchoRun {
  TurnResult result;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> pieces;
};

// Works in two phases on one thread: echo_exit first runs to its end, then the channel is read
// empty. The pause callback only notes the duration, so the tests that use this helper do not
// sleep.
EchoRun run_echo(const std::vector<HistoryItem>& history) {
  EchoRun run;
  auto [tx, rx] = llm::make_event_channel(llm::kTurnEventCapacity);
  run.result = echo_exit(newest_user_text(history), tx, [&](std::chrono::milliseconds d) { run.pauses.push_back(d); });
  tx = llm::EventSender();  // last sender gone: the receiver drains, then sees the end
  while (auto ev = rx.recv()) {
    EXPECT_EQ(ev->name, "text");
    auto data = json::parse(ev->data);
    EXPECT_EQ(data.at("type"), "text");
    run.pieces.push_back(data.at("content").get<std::string>());
  }
  return run;
}

}  // namespace

// The whole text must be digits with at most one leading plus, otherwise the budget is 0. So "+7"
// gives 7, while " 5" and "1e3" give 0. The largest 64-bit value is kept as it is, and one more
// gives 0 instead of stopping at the maximum.
TEST(TurnStartSettings, BudgetValuesAreUntrimmedUnsignedWithOptionalPlus) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    Opt text;
    std::uint64_t want;
  } cases[] = {
      {std::nullopt, 0}, {"", 0},      {"+", 0},   {" 5", 0},  {"5 ", 0},
      {"-3", 0},         {"+7", 7},    {"7", 7},   {"++7", 0}, {"1e3", 0},
      {"18446744073709551615", max},  {"18446744073709551616", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_tool_budget(c.text), c.want) << (c.text ? std::string(*c.text) : "<unset>");
}

// Unlike the budgets, this text is trimmed, and text that cannot be read falls back to 7200, not
// 0. A readable "0" stays 0, and "100000" is cut to 86400. A number too long for 64 bits counts as
// unreadable, so it gets the default and not the cap.
TEST(TurnStartSettings, SoftSecondsTrimmedCappedWithDefault) {
  const struct {
    Opt text;
    std::uint64_t want;
  } cases[] = {
      {std::nullopt, 7200}, {" 30 ", 30},  {"\t+45\n", 45}, {"100000", 86400}, {"86400", 86400},
      {"0", 0},             {"abc", 7200}, {"", 7200},      {"-1", 7200},      {"30s", 7200},
      {"99999999999999999999", 7200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_turn_soft_secs(c.text), c.want) << (c.text ? std::string(*c.text) : "<unset>");
}

TEST(TurnStartSettings, VisionForcedOnlyByExactlyOne) {
  EXPECT_TRUE(parse_vision_forced("1"));
  // Opt{} is an unset variable and Opt{""} one that is set but empty; both leave vision unforced.
  // No trimming happens here, so " 1" is off too.
  for (Opt off : {Opt{}, Opt{""}, Opt{"true"}, Opt{" 1"}, Opt{"1 "}, Opt{"01"}, Opt{"yes"}})
    EXPECT_FALSE(parse_vision_forced(off)) << (off ? std::string(*off) : "<unset>");
}

// The variables hold different values, so a reader that looks at the wrong name shows up. The
// spaces matter as well: " 4" is no valid budget and gives 0, while " 30 " is trimmed to 30
// seconds.
TEST(TurnStartSettings, EnvironmentReadersUseTheirOwnVariables) {
  ScopedEnv tool("QYX_TURN_TOOL_BUDGET", "1"), action("QYX_ACTION_BUDGET", "+2"), search("QYX_SEARCH_BUDGET", "3"),
      advanced("QYX_ADVANCED_BUDGET", " 4"), soft("QYX_TURN_SOFT_SECS", " 30 "), vision("QYX_VISION", "true");
  const ToolBudgets b = tool_budgets_from_env();
  EXPECT_EQ(b.tool, 1u);
  EXPECT_EQ(b.action, 2u);
  EXPECT_EQ(b.search, 3u);
  EXPECT_EQ(b.advanced, 0u);
  EXPECT_EQ(turn_soft_secs_from_env(), 30u);
  EXPECT_FALSE(vision_forced_from_env());
  {
    // A nullptr value unsets the variable, which brings the soft limit back to its default of
    // 7200.
    ScopedEnv on("QYX_VISION", "1"), unset_soft("QYX_TURN_SOFT_SECS", nullptr);
    EXPECT_TRUE(vision_forced_from_env());
    EXPECT_EQ(turn_soft_secs_from_env(), 7200u);
  }
  ScopedEnv unset("QYX_TURN_TOOL_BUDGET", nullptr);
  EXPECT_EQ(tool_budgets_from_env().tool, 0u);
}

TEST(TurnStartEndpoint, ConfiguredByKeyOrLoopbackBase) {
  const struct {
    const char* base;
    const char* key;
    bool configured;
  } cases[] = {
      {"http://[::1]:9/v1", "", false},
      {"https://api.example.com/v1", "   \t", false},
      {"http://LOCALHOST:8080/v1", "", false},
      {"http://Localhost:8080/v1", "", false},
      {"", "", false},
      {"http://127.0.0.1:41234", "", true},
      {"http://localhost:8080/v1", "", true},
      {"https://api.example.com/v1", " sk-1 ", true},
      {"http://LOCALHOST:8080/v1", "k", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(endpoint_configured(endpoint(c.base, c.key)), c.configured) << c.base << " key=\"" << c.key << "\"";
}

// Forcing wins over base and name. Otherwise the name decides, regardless of case, and which
// fragments count depends on the base: "qwen" passes on a local base but not on the deepseek one.
// The base is lower-cased here, so LOCALHOST is local for this rule although the endpoint check
// does not accept it.
TEST(TurnStartVision, ModelNameOnLocalOrDeepseekBase) {
  const struct {
    const char* base;
    const char* model;
    bool forced;
    bool vision;
  } cases[] = {
      {"http://127.0.0.1:8080/v1", "qwen", false, true},
      {"http://127.0.0.1:8080/v1", "Qwen2.5-7B", false, true},
      {"http://LOCALHOST:8080/v1", "LLaVA-1.6", false, true},  // local by the lower-cased base
      {"http://localhost:1234", "my-VL-model", false, true},
      {"http://localhost:1234", "vision-tiny", false, true},
      {"http://127.0.0.1:8080/v1", "llama3", false, false},
      {"https://api.example.com/v1", "qwen", false, false},
      {"https://api.example.com/v1", "qwen", true, true},
      {"https://api.example.com/v1", "llama3", true, true},
      {"https://API.DeepSeek.com/v1", "DeepSeek-Flash", false, true},
      {"https://api.deepseek.com/v1", "deepseek-vl2", false, true},
      {"https://api.deepseek.com/v1", "deepseek-chat", false, false},
      {"https://api.deepseek.com/v1", "qwen", false, false},  // local fragments are for local bases only
      {"https://api.openai.com/v1", "gpt-4-vision", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(turn_vision(c.base, c.model, c.forced), c.vision) << c.base << " " << c.model << " forced=" << c.forced;
}

TEST(TurnStartEcho, StreamsSmallWholeCharacterPiecesOfTheNewestUserText) {
  const std::string user = "Привет, мир! Это проверка эхо-режима 🙂 без настроенной модели";
  // Two items follow the wanted one as decoys: an assistant message and a role spelled "User". The
  // role must match "user" exactly, and of the two real user items the later one counts.
  const std::vector<HistoryItem> history{
      {"user", "старое сообщение"}, {"assistant", "ответ"}, {"user", user}, {"assistant", "не последний user"},
      {"User", "не тот регистр роли"}};
  const std::string want = "Эхо-режим (LLM не настроен): вы написали «" + user +
                           "». Задайте профиль в llm_profiles.json или QYX_LLM_API_KEY.";
  EchoRun run = run_echo(history);

  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->first, want);
  EXPECT_EQ(run.result->second, "");
  std::string joined;
  for (const auto& p : run.pieces) {
    EXPECT_FALSE(p.empty());
    EXPECT_LE(p.size(), 24u);
    // Each piece travels in its own JSON event, so a character cut in two would leave broken UTF-8
    // in both events. The pieces are therefore checked one by one, not only after joining.
    EXPECT_TRUE(core::is_valid_utf8(p)) << "split character in piece";
    joined += p;
  }
  EXPECT_EQ(joined, want);
  // Rules out pieces longer than the limit: 100 bytes, for example, need at least 5 pieces of 24,
  // and 100 / 24 is 4 in whole numbers.
  EXPECT_GT(run.pieces.size(), want.size() / 24);
  ASSERT_EQ(run.pauses.size(), run.pieces.size());  // a pause after every piece
  for (auto d : run.pauses) EXPECT_EQ(d, 25ms);
}

// A history without a user item is no error: the quoted text is just empty and the answer is still
// complete.
TEST(TurnStartEcho, WithoutUserItemEchoesEmptyText) {
  EchoRun run = run_echo({{"assistant", "привет"}, {"system", "s"}});
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->first,
            "Эхо-режим (LLM не настроен): вы написали «». Задайте профиль в llm_profiles.json или QYX_LLM_API_KEY.");
}

// No pause argument is given, so the built-in one really sleeps. The channel holds only 2 events
// and has no reader, so the sends must neither wait for room nor end the turn early.
TEST(TurnStartEcho, DefaultPauseIsRealAndAGoneClientDoesNotStopIt) {
  auto [tx, rx] = llm::make_event_channel(2);
  rx.reset();  // the client went away: every event is dropped
  const std::vector<HistoryItem> history{{"user", "да"}};
  const auto started = std::chrono::steady_clock::now();
  TurnResult result = echo_exit(newest_user_text(history), tx);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, echo_answer("да"));
  const auto pieces = utf8_pieces(result->first, 24).size();
  // Only a lower bound is checked, because a sleep may take longer than asked but not shorter. One
  // 25 ms pause belongs to each piece.
  EXPECT_GE(elapsed, 25ms * pieces);
}

// These 60 bytes contain no start of a character, so stepping back to a character boundary finds
// none. The splitter must still take some bytes each time, or it would never reach the end.
TEST(TurnStartEcho, PiecesEndEvenOnStrayContinuationBytes) {
  const std::string junk(60, '\x80');
  const auto pieces = utf8_pieces(junk, 24);
  std::string joined;
  for (auto p : pieces) {
    EXPECT_LE(p.size(), 24u);
    joined += p;
  }
  EXPECT_EQ(joined, junk);
}
