// The context audit of one request and the usage step after it: score rows on synthetic
// figures, the usage variants, and whole audits through the real token counter, log and trace.
#include <gtest/gtest.h>

#include "common/core/json_write.hpp"

#include <fstream>

#include "context/context_audit.hpp"
#include "context/context_audit_log.hpp"
#include "llm/tokenizer.hpp"
#include "store/trace.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

// A missing file gives an empty list, while a line that is not JSON makes json::parse throw and
// fails the test, so a half-written log line cannot go unnoticed.
std::vector<json> lines_of(const std::filesystem::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// An audit is compared with the previous one of the same chat, so a reused id would turn a first
// request into a later one. The counter separates ids within the process, the pid those of
// different processes.
std::string unique_chat(const char* name) {
  static int n = 0;
  return std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

struct Audit : ::testing::Test {
  qyx::testing::TempHome home;
  // The large context_size keeps the fill far below the 70% warning, so the scores here depend on
  // the prefix and the messages; one test sets it to 0 to force the opposite.
  llm::LlmSettings llm = [] {
    llm::LlmSettings s;
    s.api_base = "http://127.0.0.1:1/v1";
    s.model = "m1";
    s.context_size = 100000;
    s.max_tokens = 2048;
    return s;
  }();
  // Over 250 characters, well above the 150 that earns the short-system warning in the score
  // table, so a first request loses points for being first and for nothing else.
  std::string system_text = std::string(250, 's') + " система";
  std::vector<json> tools = {json{{"type", "function"}, {"function", {{"name", "read_file"}, {"parameters", json::object()}}}}};
  std::vector<json> conversation() {
    return {json{{"role", "system"}, {"content", system_text}}, json{{"role", "user"}, {"content", "первый вопрос"}}};
  }
  std::vector<json> log() { return lines_of(context::context_audit_path()); }
};

}  // namespace

// Each penalty is tried from a neutral base, so a row's score is 100 minus its own penalties.
// Where two thresholds watch one figure, the stricter one replaces the milder: fill 86 costs 20,
// not 20 + 8.
TEST(AuditScore, RowsFireAloneAndAlternativesAtMostOnce) {
  struct Case {
    const char* name;
    context::AuditFigures f;
    int score;
    std::vector<std::string> warnings;
  };
  // Neutral figures that score 100: not a first request, a forecast above both cache thresholds
  // and a system prompt long enough. A first of true would bring in its own penalty and hide the
  // forecast rows.
  auto base = [] {
    context::AuditFigures f;
    f.first = false;
    f.projected = 90;
    f.system_chars = 500;
    return f;
  };
  // Works on a fresh copy of the base, so no row inherits the change of another.
  auto with = [&](auto change) {
    auto f = base();
    change(f);
    return f;
  };
  // Thresholds are strict: fill 71 warns and 70 does not. A changed system costs 25 and the low
  // forecast that comes with it 20, which gives 55. The first-request row loses just 3, since a
  // first request has nothing to be compared with: its forecast of 0 and its system_changed are
  // both ignored.
  const std::vector<Case> cases = {
      {"clean", base(), 100, {}},
      {"fill 86", with([](auto& f) { f.fill = 86; }), 80, {"контекст заполнен >85%"}},
      {"fill 71", with([](auto& f) { f.fill = 71; }), 92, {"контекст заполнен >70%"}},
      {"fill 70", with([](auto& f) { f.fill = 70; }), 100, {}},
      {"tools 36", with([](auto& f) { f.tools_share = 36; }), 82, {"tools schema занимает >35% контекста"}},
      {"tools 21", with([](auto& f) { f.tools_share = 21; }), 92, {"tools schema занимает >20% контекста"}},
      {"duplicates 11", with([](auto& f) { f.duplicates = 11; }), 90, {"много дубликатов сообщений"}},
      {"tool messages 56", with([](auto& f) { f.tool_messages = 56; }), 92, {"tool-результаты занимают >55% истории"}},
      {"short system", with([](auto& f) { f.system_chars = 150; }), 92, {"очень короткий system"}},
      {"projected 34", with([](auto& f) { f.projected = 34; }), 80, {"низкий прогноз prefix-cache"}},
      {"projected 59", with([](auto& f) { f.projected = 59; }), 92, {"средний прогноз prefix-cache"}},
      {"system changed", with([](auto& f) { f.system_changed = true; f.projected = 0; }), 55,
       {"system изменился между запросами", "низкий прогноз prefix-cache"}},
      {"tools changed", with([](auto& f) { f.tools_changed = true; }), 82, {"tool schema изменилась между запросами"}},
      {"first with no forecast", with([](auto& f) { f.first = true; f.projected = 0; f.system_changed = true; }), 97, {}},
      {"everything", with([](auto& f) {
         // The penalties add up to 25 + 18 + 20 + 20 + 18 + 10 + 8 + 8 = 127, so this row shows
         // that the score stops at 0.
         f.system_changed = f.tools_changed = true;
         f.projected = 0, f.fill = 99, f.tools_share = 99, f.duplicates = 99, f.tool_messages = 99, f.system_chars = 0;
       }), 0, {}},
  };
  for (const auto& c : cases) {
    auto s = context::score_request(c.f);
    EXPECT_EQ(s.score, c.score) << c.name;
    // The row that reaches 0 leaves its expected warnings empty; their number is checked after the
    // loop instead.
    if (c.score != 0) {
      EXPECT_EQ(s.warnings, c.warnings) << c.name;
    }
    // Each warning brings one recommendation, and a first request adds one more that has no
    // warning behind it.
    EXPECT_EQ(s.recommendations.size(), s.warnings.size() + (c.f.first ? 1 : 0)) << c.name;
  }
  auto first = context::score_request(with([](auto& f) { f.first = true; }));
  ASSERT_FALSE(first.recommendations.empty());
  EXPECT_EQ(first.recommendations[0], "Первый запрос: кэш-префикс ещё не прогрет.");
  // Relies on the row with every penalty being the last in the table, so new rows belong above it.
  auto all = context::score_request(cases.back().f);
  EXPECT_EQ(all.warnings.size(), 8u);  // one of each pair of alternatives
}

TEST(AuditScore, StatusAndGradeBoundaries) {
  // Status changes at 80 and 55, the grade at 85, 70 and 55. The two scales do not line up: 84 is
  // still good but already B, and 69 is still watch but already C.
  const std::vector<std::tuple<double, const char*, const char*>> cases = {
      {100, "good", "A"}, {85, "good", "A"}, {84, "good", "B"}, {80, "good", "B"}, {79, "watch", "B"},
      {70, "watch", "B"}, {69, "watch", "C"}, {55, "watch", "C"}, {54, "bad", "D"}, {0, "bad", "D"}};
  for (auto [score, status, grade] : cases) {
    EXPECT_EQ(context::audit_status(score), status) << score;
    EXPECT_EQ(context::audit_grade(score), grade) << score;
  }
  EXPECT_EQ(context::pct1(1, 3), 33.3);
  EXPECT_EQ(context::pct1(1, 8), 12.5);    // 125 exactly: half away from zero
  EXPECT_EQ(context::pct1(5, 0), 500.0);   // a base of 0 counts as 1
}

TEST(AuditUsage, SummaryOfEachVariant) {
  struct Case {
    json usage;
    json summary;
  };
  // Without a reported miss the miss is the prompt minus the hit, 100 - 40 = 60. When both are
  // reported the percentage is taken over their sum, 30 / (30 + 10) = 75, and the prompt of 10
  // plays no part in it.
  const std::vector<Case> cases = {
      {{{"prompt_tokens", 100}, {"completion_tokens", 5}},
       {{"cache_hit_pct", 0.0}, {"cache_source", "not_reported"}, {"completion", 5}, {"hit", 0}, {"miss", 100}, {"prompt", 100}}},
      {{{"prompt_tokens", 100}, {"prompt_tokens_details", {{"cached_tokens", 40}}}},
       {{"cache_hit_pct", 40.0}, {"cache_source", "provider"}, {"completion", 0}, {"hit", 40}, {"miss", 60}, {"prompt", 100}}},
      {{{"prompt_tokens", 100}},
       {{"cache_hit_pct", 0.0}, {"cache_source", "not_reported"}, {"completion", 0}, {"hit", 0}, {"miss", 100}, {"prompt", 100}}},
      {{{"prompt_tokens", 10}, {"prompt_cache_hit_tokens", 30}, {"prompt_cache_miss_tokens", 10}},
       {{"cache_hit_pct", 75.0}, {"cache_source", "provider"}, {"completion", 0}, {"hit", 30}, {"miss", 10}, {"prompt", 10}}},
      // Not non-negative integers: missing; a real number still says the provider reported.
      {{{"prompt_tokens", -3}, {"prompt_cache_hit_tokens", 1.5}},
       {{"cache_hit_pct", 0.0}, {"cache_source", "provider"}, {"completion", 0}, {"hit", 0}, {"miss", 0}, {"prompt", 0}}},
      {json("text"), {{"cache_hit_pct", 0.0}, {"cache_source", "not_reported"}, {"completion", 0}, {"hit", 0}, {"miss", 0}, {"prompt", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(context::usage_summary(c.usage), c.summary) << c.usage.dump();
}

// The usage step edits the entry in place: it compares the actual cache hit with the projected
// one, moves the score and derives status and grade from the new score.
TEST(AuditUsage, ForecastAgainstActualAdjustsTheScore) {
  // A hand-made request entry, so that the forecast and the starting score can be chosen freely;
  // the status and grade given here are starting values for the step to overwrite.
  auto entry = [](double projected, int score, json recommendations) {
    return json{{"phase", "request"}, {"score", score}, {"status", "good"}, {"optimality", {{"grade", "A"}, {"score", score}}},
                {"prefix", {{"projected_cache_hit_pct", projected}}}, {"tokens", {{"context_limit", 0}}},
                {"context", json::object()}, {"warnings", json::array()}, {"recommendations", std::move(recommendations)}};
  };
  // The prompt is 100 tokens, so hit is also the actual percentage.
  auto cached = [](int hit) { return json{{"prompt_tokens", 100}, {"prompt_cache_hit_tokens", hit}}; };

  // Forecast 80 against an actual 50 costs 10 points: 90 becomes 80, which is still good but no
  // longer grade A. The recommendation already present stays in front of the new one.
  json low = entry(80, 90, json::array({"r"}));
  context::complete_with_usage(low, cached(50));
  EXPECT_EQ(low["score"], 80);
  EXPECT_EQ(low["warnings"], json::array({"фактический cache hit ниже прогноза"}));
  EXPECT_EQ(low["recommendations"],
            json::array({"r", "Проверить, что system/tools не менялись; фактический prefix-cache хуже прогноза."}));
  EXPECT_EQ(low["status"], "good");
  EXPECT_EQ(low["optimality"]["grade"], "B");
  EXPECT_EQ(low["optimality"]["actual_cache_pct"], 50.0);
  EXPECT_EQ(low["phase"], "usage");
  EXPECT_EQ(low["tokens"]["actual"], 100);
  // 100 actual tokens over a limit of 1 give 10000%.
  EXPECT_EQ(low["context"]["actual_fill_pct"], 10000.0);  // a limit of 0 counts as 1

  // An actual hit of 75 against a forecast of 60 is rewarded. With no warnings and no
  // recommendations so far, the entry gets the one that says the context is balanced.
  json high = entry(60, 97, json::array());
  context::complete_with_usage(high, cached(75));
  EXPECT_EQ(high["score"], 100);  // +5, not above 100
  EXPECT_EQ(high["warnings"], json::array());
  EXPECT_EQ(high["recommendations"], json::array({"Контекст сбалансирован; продолжать в том же режиме."}));

  // No cache figures means no comparison, so the score stays at 81 although the computed hit is 0;
  // treating that 0 as real would punish a provider that merely does not report. A prompt of 0
  // tokens also leaves out the actual figures.
  json unknown = entry(60, 81, json::array({"r"}));
  context::complete_with_usage(unknown, json{{"prompt_tokens", 0}, {"completion_tokens", 5}});
  EXPECT_EQ(unknown["score"], 81);
  EXPECT_EQ(unknown["warnings"], json::array({"провайдер не вернул cache-usage; фактический cache hit неизвестен"}));
  EXPECT_FALSE(unknown["tokens"].contains("actual"));
  EXPECT_FALSE(unknown["context"].contains("actual_fill_pct"));
}

// Runs several rounds in order, because each audit takes the previous one of its chat as the base
// for its forecast.
TEST_F(Audit, FirstRequestThenTheSecondRoundForecastsFromTheCommonPrefix) {
  const std::string chat = unique_chat("a1");
  auto msgs = conversation();
  auto h1 = context::audit_context_request(chat, 1, llm, msgs, tools);
  // The returned handle holds just the chat and the round; record_context_cache_usage later uses
  // it to find the audit it belongs to.
  EXPECT_EQ(h1, (json{{"chat", chat}, {"round", 1}}));
  auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  const json& first = lines[0];
  EXPECT_EQ(first["phase"], "request");
  EXPECT_TRUE(first["usage"].is_null());
  EXPECT_EQ(first["ok"], true);
  // 100 minus the 3 points of a first request.
  EXPECT_EQ(first["score"], 97);
  EXPECT_EQ(first["recommendations"][0], "Первый запрос: кэш-префикс ещё не прогрет.");
  EXPECT_EQ(first["prefix"]["system_changed"], false);
  EXPECT_EQ(first["prefix"]["common_messages"], 0);
  EXPECT_EQ(first["prefix"]["projected_cache_hit_pct"], 0.0);
  EXPECT_EQ(first["tokens"]["tokenizer"], llm::kTokenizerLabel);
  EXPECT_EQ(first["tokens"]["exact"], true);
  EXPECT_EQ(first["tokens"]["system"], llm::count_tokens(system_text));
  EXPECT_EQ(first["tokens"]["context_limit"], 100000);
  EXPECT_EQ(first["tokens"]["max_out"], 2048);
  EXPECT_EQ(first["model"], "m1");
  const std::string id = first["id"];
  EXPECT_TRUE(id.starts_with(chat + ":1:")) << id;
  EXPECT_EQ(first["prefix"]["system_hash"].get<std::string>().size(), 16u);

  // Appending leaves the system message and the first question as they were, so the common prefix
  // with round 1 is two messages.
  msgs.push_back(json{{"role", "assistant"}, {"content", "ответ"}});
  msgs.push_back(json{{"role", "user"}, {"content", "ещё вопрос"}});
  context::audit_context_request(chat, 2, llm, msgs, tools);
  const json second = log().back();
  EXPECT_EQ(second["prefix"]["common_messages"], 2);
  EXPECT_EQ(second["prefix"]["system_changed"], false);
  EXPECT_EQ(second["prefix"]["tools_changed"], false);
  const json& t = second["tokens"];
  const std::uint64_t s = t["system"], tt = t["tools"], n = t["total"];
  // The system message is one of the two common messages but is already counted in s, so the
  // question alone is added here.
  const std::uint64_t p = s + llm::count_tokens("первый вопрос");
  // The forecast is the share of system, tools and common messages in the total, rounded to one
  // decimal: the ratio times 1000 is rounded and then divided by 10.
  EXPECT_EQ(second["prefix"]["projected_cache_hit_pct"], std::round(1000.0 * double(s + tt + p) / double(n)) / 10.0);
  EXPECT_EQ(n, s + tt + t["messages"].get<std::uint64_t>());
  // The tools as the turn wrote them once: the same entry as writing them here.
  const std::string written = core::json_compact(json(tools));
  // The messages are the same as in the audit before, so any difference in hash or token counts
  // could come only from the ready-made tools text.
  context::audit_context_request(chat, 2, llm, msgs, tools, &written);
  const json again = log().back();
  EXPECT_EQ(again["prefix"]["tools_hash"], second["prefix"]["tools_hash"]);
  EXPECT_EQ(again["prefix"]["tools_changed"], false);
  EXPECT_EQ(again["tokens"], second["tokens"]);

  // The same round with a changed system prompt: 45 points below the unchanged one.
  const std::string other = unique_chat("a1b");
  // A new chat needs its own first round, or the changed prompt would arrive as a first request,
  // where changes are not counted.
  context::audit_context_request(other, 1, llm, conversation(), tools);
  auto changed = msgs;
  changed[0]["content"] = system_text + " (изменён)";
  context::audit_context_request(other, 2, llm, changed, tools);
  const json third = log().back();
  EXPECT_EQ(third["prefix"]["system_changed"], true);
  EXPECT_EQ(third["prefix"]["projected_cache_hit_pct"], 0.0);
  EXPECT_EQ(third["warnings"], json::array({"system изменился между запросами", "низкий прогноз prefix-cache"}));
  // 25 points for the changed system and 20 for the low forecast, the same amounts as in the score
  // table.
  EXPECT_EQ(second["score"].get<int>() - third["score"].get<int>(), 45);
}

TEST_F(Audit, DuplicatesEmptyListsAndTheGlobalKey) {
  const json tool_result = {{"role", "tool"}, {"tool_call_id", "c"}, {"content", "одинаковый результат"}};
  // The two system messages are identical as well but do not count as duplicates; if they did, the
  // share would be two of four, 50%.
  std::vector<json> msgs = {json{{"role", "system"}, {"content", "s"}}, json{{"role", "system"}, {"content", "s"}},
                            tool_result, tool_result};
  context::audit_context_request(unique_chat("dup"), 1, llm, msgs, {});
  EXPECT_EQ(log().back()["context"]["duplicate_pct"], 25.0);  // one of four

  // Taken before the audit, so that an event written for the global key would show as a moved
  // sequence number.
  const auto seq = store::peek_trace_seq();
  // A chat id of spaces alone is treated like an absent one and lands under the global key.
  context::audit_context_request(std::string("   "), 1, llm, {}, {});
  json e = log().back();
  EXPECT_EQ(e["chat"], "__global__");
  EXPECT_EQ(e["tokens"]["system"], 0);
  // With no messages and no tools the total is still 1, so shares of the total have a base that is
  // not zero.
  EXPECT_EQ(e["tokens"]["total"], 1);
  EXPECT_EQ(e["context"]["duplicate_pct"], 0.0);
  EXPECT_NE(std::find(e["warnings"].begin(), e["warnings"].end(), "очень короткий system"), e["warnings"].end());
  EXPECT_EQ(store::peek_trace_seq(), seq);  // no trace event for the global key

  // A limit of 0 counts as 1, so the fill is 100 times the token total and far beyond the 85%
  // threshold.
  llm.context_size = 0;
  context::audit_context_request(std::nullopt, 2, llm, conversation(), tools);
  e = log().back();
  EXPECT_EQ(e["chat"], "__global__");
  EXPECT_EQ(e["context"]["fill_pct"], 100.0 * e["tokens"]["total"].get<double>());
  EXPECT_NE(std::find(e["warnings"].begin(), e["warnings"].end(), "контекст заполнен >85%"), e["warnings"].end());
}

TEST_F(Audit, UsageLineRepeatsTheRequestAndTheTraceGetsBoth) {
  const std::string chat = unique_chat("u");
  auto h = context::audit_context_request(chat, 3, llm, conversation(), tools);
  context::record_context_cache_usage(h, std::nullopt);  // no usage: nothing written
  EXPECT_EQ(log().size(), 1u);
  // The last audit of the chat is round 3, so usage that carries round 2 is dropped instead of
  // being attached to the wrong request.
  context::record_context_cache_usage(json{{"chat", chat}, {"round", 2}}, json{{"prompt_tokens", 1}});  // stale round
  EXPECT_EQ(log().size(), 1u);
  context::record_context_cache_usage(h, json{{"prompt_tokens", 100}, {"completion_tokens", 5}});
  auto lines = log();
  ASSERT_EQ(lines.size(), 2u);
  // The usage line keeps the id and ts of its request, which lets the report put it in the
  // request's place without moving it in time.
  for (const char* k : {"id", "chat", "round", "ts"}) EXPECT_EQ(lines[1][k], lines[0][k]) << k;
  EXPECT_EQ(lines[1]["phase"], "usage");
  // The usage holds no cache fields, so the score is not adjusted.
  EXPECT_EQ(lines[1]["score"], lines[0]["score"]);
  EXPECT_EQ(lines[1]["tokens"]["actual"], 100);
  EXPECT_EQ(lines[1]["warnings"].back(), "провайдер не вернул cache-usage; фактический cache hit неизвестен");
  EXPECT_EQ(context::last_context_audit(chat)->at("phase"), "usage");

  std::vector<json> events;
  // The trace file may hold events of other kinds, so it is filtered before counting.
  for (const auto& l : lines_of(store::trace_file_path(chat)))
    if (l["kind"] == "context_manager") events.push_back(l);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "request");
  EXPECT_EQ(events[1]["phase"], "usage");
  EXPECT_EQ(events[1]["id"], lines[0]["id"]);
  // The event carries the usage summary with its short key prompt, not the provider's
  // prompt_tokens.
  EXPECT_EQ(events[1]["usage"]["prompt"], 100);
}
