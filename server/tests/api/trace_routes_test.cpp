// The trace routes over real trace files and a real chat store, through the server's router on
// loopback: the anomaly analysis of one chat, the raw trace tail, the report over all chats,
// and manual incidents.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "server/tests/api/chats_api_fixture.hpp"
#include "common/core/fs.hpp"
#include "common/core/plural.hpp"
#include "store/trace.hpp"

namespace qyx::testing {
namespace {

namespace fs = std::filesystem;

// A fixture trace, one event a call: `ev("kind", {...})` appends a line.
class Trace {
 public:
  // Stamps "kind" and "ts" over whatever the payload holds. The timestamp is the index of the line
  // in the trace, "t0" for the first, so a test can tell from "t4" that a finding came from the
  // fifth line.
  Trace& ev(const std::string& kind, json payload = json::object()) {
    payload["kind"] = kind;
    payload["ts"] = "t" + std::to_string(lines_.size());
    lines_.push_back(payload.dump());
    return *this;
  }
  // Takes the line as it is, with no "kind" or "ts" added, for broken JSON and odd shapes. It
  // still takes up an index, so the next `ev` gets a "ts" one higher.
  Trace& raw(const std::string& line) {
    lines_.push_back(line);
    return *this;
  }
  // Goes through `ev` for each copy, so repeated events differ in "ts" although the payload is the
  // same.
  Trace& times(int n, const std::string& kind, const json& payload = json::object()) {
    for (int i = 0; i < n; ++i) ev(kind, payload);
    return *this;
  }
  // Writes the lines to the chat's trace file; `tail` goes after the last line feed.
  void write(const std::string& chat, const std::string& tail = {}) const {
    const fs::path path = store::trace_file_path(chat);
    fs::create_directories(path.parent_path());
    // Truncating lets a test write the same chat again and start from a fresh trace. Binary mode
    // keeps "\r" and "\n" exactly as the test put them.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines_) out << l << "\n";
    // No line feed follows the tail, which is how a trace looks while its last line is still being
    // written.
    out << tail;
  }

 private:
  // Held without line ends; `write` adds one to each. The size also numbers the next event.
  std::vector<std::string> lines_;
};

// The kinds that have a counter. Other kinds, such as empty_llm_response and turn_error, appear in
// the list of anomalies but have no key here.
const json kZeroCounts = {{"bloated_reasoning", 0}, {"double_run_start", 0}, {"empty_turn", 0},
                          {"long_turn", 0},         {"repeated_tool_call", 0}, {"tool_timeout", 0}};

class TraceApi : public ChatsApi {
 protected:
  // The query goes into the URL as given, so it has to bring its own "?".
  json report(const std::string& chat, const std::string& query = {}) {
    return get_json("/api/chats/" + chat + "/trace/report" + query);
  }
  // "kind: detail" of each anomaly.
  static std::vector<std::string> kinds(const json& r) {
    // Keeps the order of the reply, so a comparison checks the order of the findings as well. A
    // "kind" or "detail" that is not a string throws and fails the test.
    std::vector<std::string> out;
    for (const auto& a : r["anomalies"]) out.push_back(a["kind"].get<std::string>() + ": " + a["detail"].get<std::string>());
    return out;
  }
};

// Each row writes one trace and names the findings it must give, in order, with their score. Rows
// on both sides of a limit fix whether the limit itself counts.
TEST_F(TraceApi, AnomalyTable) {
  // Five characters and one second, so a turn ended with this raises neither empty_turn nor
  // long_turn and leaves only the findings the row is about.
  const json text_done = {{"text_chars", 5}, {"stats", {{"ms", 1000}}}};
  struct Case {
    std::string name;
    Trace trace;
    std::vector<std::string> want;
    // The sum of the weights of the findings: 4 for a double run, 3 for a repeated call or an
    // empty turn, 2 for a timeout or a long turn, 1 for bloated reasoning, 0 for an empty response
    // or a turn error.
    std::uint64_t score;
  };
  std::vector<Case> cases;
  // The second run_start in the turn is the one finding. The third comes after turn_done and
  // begins a new count, so it is not reported as a third parallel run.
  cases.push_back({"double_run", Trace().ev("turn_start").times(2, "run_start").ev("turn_done", text_done).ev("run_start"),
                   {"double_run_start: в одном ходу 2 параллельных run_start"}, 4});
  // Neither content nor a tool call makes the response empty. It is listed but adds nothing to the
  // score.
  cases.push_back({"empty_response",
                   Trace().ev("llm_response", {{"content_chars", 0}, {"tool_calls", json::array()}, {"round", 1}}),
                   {"empty_llm_response: LLM вернул пустой ответ без tool_calls"}, 0});
  // An answer that only calls a tool is a normal round, even with no "content_chars" at all.
  cases.push_back({"tool_calls_answer", Trace().ev("llm_response", {{"tool_calls", {"read_file"}}}), {}, 0});
  // One character over the limit of 20000. The missing "content_chars" counts as zero, so the same
  // event is also an empty response, and that finding comes first; the one point is for the
  // reasoning.
  cases.push_back({"bloated_round", Trace().ev("llm_response", {{"reasoning_chars", 20001}}),
                   {"empty_llm_response: LLM вернул пустой ответ без tool_calls", "bloated_reasoning: reasoning 20001 символов"},
                   1});
  // Exactly 20000 is still allowed, as the limit has to be exceeded.
  cases.push_back({"round_at_threshold", Trace().ev("llm_response", {{"reasoning_chars", 20000}, {"content_chars", 3}}), {}, 0});
  // Three rounds of 25000 are reported one by one, and their sum of 75000 is then reported for the
  // turn. That gives 3 × 1 for the rounds and 1 for the sum.
  cases.push_back({"bloated_turn",
                   Trace()
                       .ev("turn_start")
                       .times(3, "llm_response", {{"reasoning_chars", 25000}, {"content_chars", 1}})
                       .ev("turn_done", text_done),
                   {"bloated_reasoning: reasoning 25000 символов", "bloated_reasoning: reasoning 25000 символов",
                    "bloated_reasoning: reasoning 25000 символов", "bloated_turn_reasoning: суммарный reasoning 75000 символов"},
                   4});
  // Calls are counted by name and arguments over the whole trace, and turn_start does not reset
  // the count. Two calls in the first turn and one in the second make three, which is reported;
  // the fourth equal call adds no further finding, and the call with other arguments is counted
  // apart.
  cases.push_back({"repeated_across_turns",
                   Trace()
                       .ev("turn_start")
                       .times(2, "tool_result", {{"name", "read_file"}, {"arguments", "{\"p\":1}"}})
                       .ev("turn_start")
                       .times(2, "tool_result", {{"name", "read_file"}, {"arguments", "{\"p\":1}"}})
                       .ev("tool_result", {{"name", "read_file"}, {"arguments", "{\"p\":2}"}}),
                   {"repeated_tool_call: read_file вызван 3 раза с одинаковыми аргументами"}, 3});
  // A timeout needs "ok" to be false, so y is left out although its result says TIMEOUT. A failed
  // call then counts by its length from 120000 ms on (w does, z with 119999 does not), by its text
  // in either language and any case, or by its error_class. A missing name is shown as "?" and a
  // missing time as 0. Five findings of 2 points give 10.
  cases.push_back({"timeouts",
                   Trace()
                       .ev("tool_result", {{"name", "x"}, {"ok", false}, {"elapsed_ms", 5000}, {"result", "TIMEOUT"}, {"arguments", "1"}})
                       .ev("tool_result", {{"name", "y"}, {"elapsed_ms", 5000}, {"result", "TIMEOUT"}})
                       .ev("tool_result", {{"name", "z"}, {"ok", false}, {"elapsed_ms", 119999}, {"result", "no"}})
                       .ev("tool_result", {{"name", "w"}, {"ok", false}, {"elapsed_ms", 120000}, {"result", "no"}})
                       .ev("tool_result", {{"ok", false}, {"result", "Таймаут соединения"}, {"arguments", "2"}})
                       .ev("tool_result", {{"name", "http_request"}, {"ok", false}, {"elapsed_ms", 30}, {"result", "{\"error\":\"Operation timed out\"}"}})
                       .ev("tool_result", {{"name", "grep"}, {"ok", false}, {"elapsed_ms", 40}, {"error_class", "timeout"}, {"result", "x"}}),
                   {"tool_timeout: x: таймаут/ошибка за 5000 мс", "tool_timeout: w: таймаут/ошибка за 120000 мс",
                    "tool_timeout: ?: таймаут/ошибка за 0 мс", "tool_timeout: http_request: таймаут/ошибка за 30 мс",
                    "tool_timeout: grep: таймаут/ошибка за 40 мс"},
                   10});
  // 630000 ms is 10.5 minutes and is reported; exactly 600000 ms, ten minutes, is not.
  cases.push_back({"long_turn",
                   Trace()
                       .ev("turn_done", {{"text_chars", 1}, {"stats", {{"ms", 630000}}}})
                       .ev("turn_done", {{"text_chars", 1}, {"stats", {{"ms", 600000}}}}),
                   {"long_turn: ход длился 10.5 мин"}, 2});
  // The stock text after empty retries has characters, and is still no answer.
  cases.push_back({"empty_turn",
                   Trace()
                       .ev("turn_done", {{"stats", {{"ms", 5}}}})
                       .ev("turn_done", {{"text_chars", 1.5}})
                       .ev("turn_done", {{"text_chars", 80}, {"empty_answer", true}})
                       .ev("turn_done", {{"text_chars", 80}, {"empty_answer", false}}),
                   {"empty_turn: ход завершился без текста ответа", "empty_turn: ход завершился без текста ответа",
                    "empty_turn: ход завершился без текста ответа"}, 9});
  // These list the error text but score nothing. An "error" that is not a string, here 7, gives an
  // empty detail instead of failing the report.
  cases.push_back({"errors", Trace().ev("turn_error", {{"error", "boom"}}).ev("turn_cancelled", {{"error", 7}}),
                   {"turn_error: boom", "turn_cancelled: "}, 0});
  // Of 27 run starts in one turn, the second to the last are findings, which makes 26. At 4 points
  // each they would give 104, and the score stops at 100. The "x" entries are not compared; the
  // loop checks this row by its size and last detail.
  cases.push_back({"capped", Trace().ev("turn_start").times(27, "run_start"), std::vector<std::string>(26, "x"), 100});
  // An unknown kind, an array, a kind that is not a string and an object without a kind all pass
  // without a finding or an error.
  cases.push_back({"ignored", Trace().ev("other").raw("[1,2]").raw("{\"kind\":5}").raw("{\"no\":\"kind\"}"), {}, 0});

  // The name of the row is also the chat id, so the rows have separate trace files and must have
  // unique names that are valid as ids.
  for (auto& c : cases) {
    c.trace.write(c.name);
    json r = report(c.name);
    if (c.name == "capped") {
      EXPECT_EQ(r["anomalies"].size(), 26u);
      // Each finding tells how many runs had started by then, so the last one speaks of 27 while
      // the list has 26 entries.
      EXPECT_EQ(r["anomalies"][25]["detail"], "в одном ходу 27 параллельных run_start");
    } else {
      EXPECT_EQ(kinds(r), c.want) << c.name;
    }
    EXPECT_EQ(r["score"], c.score) << c.name;
    const std::size_t n = r["anomalies"].size();
    // The noun follows the Russian plural rule for the number of findings, and the score in the
    // text is the capped one: the capped row reads 26 аномалий (score 100).
    EXPECT_EQ(r["summary"], n ? "найдено " + core::ru_count(n, "аномалия", "аномалии", "аномалий") + " (score " + std::to_string(c.score) + ")"
                              : std::string("аномалий не найдено"))
        << c.name;
  }
}

// Compares whole records, so a missing key and an extra one both fail. "round" belongs to the
// findings about one response, "name" to those about tools, and "elapsed_ms" to timeouts and long
// turns.
TEST_F(TraceApi, RecordsCarryTheKeysOfTheirKind) {
  // By position, the response is t1, the tool results t2 to t4, the run starts t5 and t6,
  // turn_done t7 and turn_error t8. The records below are tied to their events by these stamps.
  Trace()
      .ev("turn_start")
      .ev("llm_response", {{"round", 2}, {"reasoning_chars", 30000}})
      .times(3, "tool_result", {{"name", "grep"}, {"arguments", "a"}, {"ok", false}, {"elapsed_ms", 7}, {"result", "timeout"}})
      .ev("run_start")
      .ev("run_start")
      .ev("turn_done", {{"stats", {{"ms", 700000}}}})
      .ev("turn_error", {{"error", "boom"}})
      .write("keys");
  json r = report("keys");
  // Findings follow the events, and one event may give two in a fixed order: at t4 the repeated
  // call comes before the timeout, at t7 the empty turn before the long one. The 30000 characters
  // of this turn are too many for one round but raise no finding for the whole turn.
  const json want = json::array({
      {{"kind", "empty_llm_response"}, {"severity", "medium"}, {"ts", "t1"}, {"turn", 1}, {"round", 2},
       {"detail", "LLM вернул пустой ответ без tool_calls"}},
      {{"kind", "bloated_reasoning"}, {"severity", "medium"}, {"ts", "t1"}, {"turn", 1}, {"round", 2},
       {"detail", "reasoning 30000 символов"}},
      {{"kind", "tool_timeout"}, {"severity", "high"}, {"ts", "t2"}, {"turn", 1}, {"name", "grep"}, {"elapsed_ms", 7},
       {"detail", "grep: таймаут/ошибка за 7 мс"}},
      {{"kind", "tool_timeout"}, {"severity", "high"}, {"ts", "t3"}, {"turn", 1}, {"name", "grep"}, {"elapsed_ms", 7},
       {"detail", "grep: таймаут/ошибка за 7 мс"}},
      {{"kind", "repeated_tool_call"}, {"severity", "high"}, {"ts", "t4"}, {"turn", 1}, {"name", "grep"},
       {"detail", "grep вызван 3 раза с одинаковыми аргументами"}},
      {{"kind", "tool_timeout"}, {"severity", "high"}, {"ts", "t4"}, {"turn", 1}, {"name", "grep"}, {"elapsed_ms", 7},
       {"detail", "grep: таймаут/ошибка за 7 мс"}},
      {{"kind", "double_run_start"}, {"severity", "high"}, {"ts", "t6"}, {"turn", 1},
       {"detail", "в одном ходу 2 параллельных run_start"}},
      {{"kind", "empty_turn"}, {"severity", "high"}, {"ts", "t7"}, {"turn", 1}, {"detail", "ход завершился без текста ответа"}},
      {{"kind", "long_turn"}, {"severity", "medium"}, {"ts", "t7"}, {"turn", 1}, {"elapsed_ms", 700000},
       {"detail", "ход длился 11.7 мин"}},
      {{"kind", "turn_error"}, {"severity", "high"}, {"ts", "t8"}, {"turn", 1}, {"detail", "boom"}},
  });
  EXPECT_EQ(r["anomalies"], want);
  // Ten findings are listed but the counters add up to eight, as empty_llm_response and turn_error
  // have none.
  EXPECT_EQ(r["counts"], json({{"bloated_reasoning", 1}, {"double_run_start", 1}, {"empty_turn", 1},
                               {"long_turn", 1}, {"repeated_tool_call", 1}, {"tool_timeout", 3}}));
  // In the order of the counts above: one bloated round, one double run, one empty turn, one long
  // turn of 2, one repeated call, and three timeouts of 2 each, 19 in all.
  EXPECT_EQ(r["score"], 1 + 4 + 3 + 2 + 3 + 6);
  // An event without "ts" gives null.
  Trace().raw("{\"kind\":\"turn_error\"}").write("nots");
  EXPECT_EQ(report("nots")["anomalies"][0]["ts"], nullptr);
}

TEST_F(TraceApi, WindowEmptyTraceAndBrokenLines) {
  const std::string path = store::trace_file_path("none").string();
  // "path" names the place of the trace even when there is no file yet.
  const json empty = {{"chat", "none"},      {"path", path},       {"events", 0}, {"events_analyzed", 0}, {"turns", 0},
                      {"score", 0},          {"counts", kZeroCounts}, {"anomalies", json::array()},
                      {"summary", "аномалий не найдено"}};
  // A chat without a trace file gets a report full of zeros, not an error, and an empty file gives
  // the same report.
  EXPECT_EQ(report("none"), empty);
  Trace().write("none");
  EXPECT_EQ(report("none"), empty);

  // 50 events; the window of the last 10 starts mid-turn and counts its own turns.
  Trace t;
  // This line makes 41 events and the next one 9 more. The last 10 are then the second run_start,
  // the third turn_start, seven responses and the error.
  t.ev("turn_start").times(37, "llm_response", {{"content_chars", 1}}).ev("turn_start").ev("run_start").ev("run_start");
  t.ev("turn_start").times(7, "llm_response", {{"content_chars", 1}}).ev("turn_error", {{"error", "e"}});
  t.write("w");
  // A limit of 3 is raised to 10, so both queries see the same window. Only one of the two run
  // starts falls inside it, hence no double run, and the error belongs to turn 1 of the window
  // although it is the third turn of the trace. "events" still counts the whole file.
  for (const char* q : {"?limit=3", "?limit=10"}) {
    json r = report("w", q);
    EXPECT_EQ(r["events"], 50);
    EXPECT_EQ(r["events_analyzed"], 10);
    EXPECT_EQ(r["turns"], 1);
    EXPECT_EQ(kinds(r), std::vector<std::string>{"turn_error: e"});
    EXPECT_EQ(r["anomalies"][0]["turn"], 1);
  }
  json all = report("w");
  EXPECT_EQ(all["events_analyzed"], 50);
  EXPECT_EQ(all["turns"], 3);
  // Index 0 is the double run of the second turn, which the window above had cut apart.
  EXPECT_EQ(all["anomalies"][1]["turn"], 3);

  // A broken line and a last line cut in half count nowhere; CRLF lines count.
  Trace().ev("turn_start").raw("{\"kind\":").raw("").raw("{\"kind\":\"run_start\"}\r").raw("{\"kind\":\"run_start\"}").write(
      "cut", "{\"kind\":\"run_st");
  json cut = report("cut");
  // What remains is the turn_start, the run_start ending in CRLF and the plain run_start. The
  // broken line, the empty line and the tail are left out of both numbers.
  EXPECT_EQ(cut["events"], 3);
  EXPECT_EQ(cut["events_analyzed"], 3);
  EXPECT_EQ(kinds(cut), std::vector<std::string>{"double_run_start: в одном ходу 2 параллельных run_start"});
  // A resume runs the turn once more after its run ended: not two runs at once.
  Trace().ev("turn_start").ev("run_start").ev("turn_resume").ev("run_start").ev("turn_resume").ev("run_start").write("resumed");
  EXPECT_EQ(kinds(report("resumed")), std::vector<std::string>{});
  // A line with a byte that is not UTF-8 is one unparsable line, not the end of the trace.
  Trace().ev("turn_start").raw("{\"kind\":\"run_start\",\"x\":\"\xff\"}").ev("run_start").ev("run_start").write("bytes");
  // The turn_start and the two good run starts; reading went on past the bad line.
  EXPECT_EQ(report("bytes")["events"], 3);

  // The cap of the window.
  Trace big;
  // One event more than the cap of 100000, so the number analysed shows that the limit was lowered
  // and the request not refused.
  big.times(100001, "x");
  big.write("big");
  EXPECT_EQ(report("big", "?limit=1000000")["events_analyzed"], 100000);
}

TEST_F(TraceApi, TraceTailLimitsAndRefusals) {
  Trace t;
  // With the line added after the loop the file has 10006 lines. "i" equals the index of the line,
  // so the first event returned shows where the tail began.
  for (int i = 0; i < 10005; ++i) t.ev("e", {{"i", i}});
  t.raw("not json");
  t.write("c1");
  const std::string path = store::trace_file_path("c1").string();
  json r = get_json("/api/chats/c1/trace");
  // The limit counts lines before they are parsed, so a bad line takes a place and the reply may
  // hold fewer events than asked for.
  EXPECT_EQ(r["count"], 2999);  // the last 3000 lines, one of them not JSON
  EXPECT_EQ(r["events"].size(), 2999u);
  // 10006 lines less the last 3000 leaves 7006 as the first index.
  EXPECT_EQ(r["events"][0]["i"], 7006);
  EXPECT_EQ(r["chat"], "c1");
  EXPECT_EQ(r["path"], path);
  // The limit is lowered to 10000 lines, and the last of them is not JSON.
  EXPECT_EQ(get_json("/api/chats/c1/trace?limit=50000")["count"], 9999);
  EXPECT_EQ(get_json("/api/chats/c1/trace?limit=0")["count"], 0);  // the last line alone, not JSON
  // Two lines are read and one of them parses. A query key the route does not know is ignored.
  EXPECT_EQ(get_json("/api/chats/c1/trace?limit=2&other=x")["events"], json::array({{{"i", 10004}, {"kind", "e"}, {"ts", "t10004"}}}));
  Trace().ev("only").write("c2");
  // A limit of 0 is raised to 1, and here the last line is a good event. The report has a higher
  // floor, 10.
  EXPECT_EQ(get_json("/api/chats/c2/trace?limit=0")["count"], 1);

  // A chat that has no trace gives an empty list together with the path where its trace would be.
  EXPECT_EQ(get_json("/api/chats/nochat/trace"),
            json({{"chat", "nochat"}, {"count", 0}, {"events", json::array()},
                  {"path", store::trace_file_path("nochat").string()}}));

  // The dots and separators are percent-encoded so that they reach the route as one path segment
  // and are decoded there, for example "a%2Fb" to "a/b". An id that could lead out of the trace
  // folder is refused by both routes.
  for (const char* bad : {"%2E%2E", "%2E", "a%2Fb", "a%5Cb", "..%2Fsecret"}) {
    for (const char* route : {"/trace", "/trace/report"}) {
      auto reply = request("GET", std::string("/api/chats/") + bad + route);
      EXPECT_EQ(reply.status, 400) << bad << route << ": " << reply.body;
    }
  }
  // A limit that is too large or too small is adjusted, but one that is no unsigned number, or is
  // given twice, is an error for all three routes.
  for (const char* query : {"?limit=abc", "?limit=1&limit=2", "?limit=-1"}) {
    for (const std::string route : {"/api/chats/c1/trace", "/api/chats/c1/trace/report", "/api/traces/report"}) {
      auto reply = request("GET", route + query);
      EXPECT_EQ(reply.status, 400) << route << query;
      EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << route << query << ": " << reply.body;
    }
  }
}

TEST_F(TraceApi, ReportOverAllChats) {
  const fs::path dir = store::trace_dir();
  // With no traces "counts" is an empty object, not the set of zeros that a single chat's report
  // has.
  const json empty = {{"anomalies", 0}, {"chats", json::array()}, {"counts", json::object()}, {"events", 0},
                      {"ok", true},     {"summary", "0 trace-файлов, 0 событий, 0 аномалий"}, {"traces", 0}};
  EXPECT_EQ(get_json("/api/traces/report"), empty);  // no folder yet
  fs::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the line is on disk
  // before the request. The system trace belongs to no chat and is skipped.
  std::ofstream(dir / "system.jsonl") << "{\"kind\":\"server_start\"}\n";
  EXPECT_EQ(get_json("/api/traces/report"), empty);

  Trace().ev("turn_start").times(2, "run_start").write("a");
  // None of these three is a chat's trace: the extension must be exactly ".jsonl" in lower case,
  // and the entry must be a regular file, not a folder with such a name.
  std::ofstream(dir / "b.JSONL") << "{\"kind\":\"run_start\"}\n";
  std::ofstream(dir / "notes.txt") << "{\"kind\":\"run_start\"}\n";
  fs::create_directories(dir / "sub.jsonl");
  json one = get_json("/api/traces/report");
  EXPECT_EQ(one["traces"], 1);
  EXPECT_EQ(one["events"], 3);
  EXPECT_EQ(one["anomalies"], 1);
  // The row repeats the findings of the chat's own report, so the two routes must agree on the
  // analysis.
  EXPECT_EQ(one["chats"], json::array({{{"chat", "a"},
                                        {"score", 4},
                                        {"events", 3},
                                        {"summary", "найдено 1 аномалия (score 4)"},
                                        {"anomalies", report("a")["anomalies"]}}}));
  // Once there is a trace, the counters hold all their keys, the zeros included.
  json one_counts = kZeroCounts;
  one_counts["double_run_start"] = 1;
  EXPECT_EQ(one["counts"], one_counts);
  EXPECT_EQ(one["summary"], "1 trace-файл, 3 события, 1 аномалия");

  // Scores 40 and 10, and two chats of score 0 in the folder's own order.
  Trace().ev("turn_start").times(11, "run_start").write("a");  // 10 × 4
  // Five turns of 700000 ms at 2 points each give the score of 10. One turn_done is written on its
  // own and four by `times`.
  Trace().ev("turn_done", {{"text_chars", 1}, {"stats", {{"ms", 700000}}}}).times(4, "turn_done", {{"text_chars", 1}, {"stats", {{"ms", 700000}}}}).write("ten");
  Trace().ev("x").write("z1");
  Trace().ev("x").write("z2");
  std::vector<std::string> zeros;
  // The order in which a folder is listed is not specified, so it is read here in the same way
  // instead of being assumed. Rows of equal score must keep it, which a sort that is not stable
  // could break.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jsonl" && e.is_regular_file() && e.path().stem().string().starts_with("z"))
      zeros.push_back(e.path().stem().string());
  json all = get_json("/api/traces/report");
  std::vector<std::string> order;
  for (const auto& row : all["chats"]) order.push_back(row["chat"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ten", zeros[0], zeros[1]}));
  EXPECT_EQ(all["chats"][1]["score"], 10);
  // The counters are summed over the chats: five long turns from "ten" and ten double runs from
  // "a".
  EXPECT_EQ(all["counts"]["long_turn"], 5);
  EXPECT_EQ(all["counts"]["double_run_start"], 10);

  // limit=5 still analyses 100 events per chat: 150 run starts outside any turn give 99.
  Trace().times(150, "run_start").write("a");
  json floor = get_json("/api/traces/report?limit=5");
  EXPECT_EQ(floor["chats"][0]["chat"], "a");
  EXPECT_EQ(floor["chats"][0]["anomalies"].size(), 99u);
  // Without a limit all 150 events are in the window. The first run start is no finding, which
  // leaves 149, as it left 99 of the 100 above.
  EXPECT_EQ(get_json("/api/traces/report")["chats"][0]["anomalies"].size(), 149u);
}

TEST_F(TraceApi, ManualIncident) {
  std::vector<json> tool_events;
  // More events than an incident keeps, with numbered names so that the cut and the order can be
  // read from them.
  for (int i = 0; i < 45; ++i) tool_events.push_back({{"name", "t" + std::to_string(i)}, {"ok", true}, {"error_class", ""}});
  const std::string id = new_chat([&](store::Chat& c) {
    c.title = "Заголовок";
    c.project_path = "/p";
    c.pending = "ждёт";
    c.stats = {{"turns", 2}};
    c.tool_events = tool_events;
    // Kept in the messages table, not in the document.
    c.messages = {store::Message{"user", "вопрос", "t1", {}, {}}, store::Message{"assistant", "ответ", "t2", {}, {}}};
  });
  Trace t;
  // The broken line takes the place of event 850, so "i" still equals the index of the line. 850
  // lies within the last 300 lines, where it must cost one event.
  for (int i = 0; i < 1000; ++i) i == 850 ? t.raw("{broken") : t.ev("e", {{"i", i}});
  t.write(id);

  // The route needs no body and no JSON content type; what is sent here has no effect.
  auto reply = request("POST", "/api/chats/" + id + "/incident", "ignored", "text/plain");
  ASSERT_EQ(reply.status, 200) << reply.body;
  json answer = json::parse(reply.body);
  EXPECT_EQ(answer["ok"], true);
  const fs::path file = answer["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), base::resolve_data_dir() / "incidents");
  const std::string name = file.filename().string();
  // The time in the name changes from run to run, so only its length is compared, using a sample
  // of the same form.
  EXPECT_EQ(name.size(), id.size() + std::string("-20260101-120000.json").size()) << name;
  EXPECT_TRUE(name.starts_with(id + "-")) << name;

  json doc = json::parse(*core::read_file(file));
  EXPECT_EQ(doc["reason"], "manual");
  EXPECT_EQ(doc["chat"], id);
  EXPECT_EQ(doc["system"], json({{"version", "0.3.60"}}));
  EXPECT_EQ(doc["trace_path"], store::trace_file_path(id).string());
  // The last 300 lines are indexes 700 to 999, and the broken one drops out. The ends are checked
  // below by their "i".
  ASSERT_EQ(doc["events"].size(), 299u);
  EXPECT_EQ(doc["events"][0]["i"], 700);
  EXPECT_EQ(doc["events"][298]["i"], 999);
  const json& d = doc["details"];
  EXPECT_EQ(d["title"], "Заголовок");
  EXPECT_EQ(d["project"], "/p");
  // The number of messages, not their text. The messages are stored apart from the chat document,
  // so this also shows that they were loaded.
  EXPECT_EQ(d["messages"], 2);
  EXPECT_EQ(d["pending"], "ждёт");
  EXPECT_EQ(d["stats"], json({{"turns", 2}}));
  ASSERT_EQ(d["tool_events"].size(), 30u);
  // The newest 30 are kept and the newest comes first: from t44 down to t15.
  EXPECT_EQ(d["tool_events"][0]["name"], "t44");
  EXPECT_EQ(d["tool_events"][29]["name"], "t15");

  // Unknown and unsafe ids are unknown chats; nothing is written for them.
  for (const std::string bad : {"nochat", "a.b", "%2E%2E", "..%2Fx"}) {
    // The answer is 404 here, while the trace routes give 400 for such ids, because this route
    // needs the chat itself and not just its trace.
    auto r = request("POST", "/api/chats/" + bad + "/incident");
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "chat not found") << bad;
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++files;
  // The one file is the incident saved above, so the four refused requests added none.
  EXPECT_EQ(files, 1u);

  // A folder that cannot be written is told to the user, not answered as saved.
  fs::remove_all(file.parent_path());
  // A plain file in the place of the folder makes the write fail for any user. Taking away
  // permissions would not stop a test that runs as root.
  std::ofstream(file.parent_path()) << "a file where the folder should be";
  auto failed = request("POST", "/api/chats/" + id + "/incident");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.header("content-type").starts_with("text/plain")) << failed.header("content-type");
  // The text has to say what could not be saved, as the user sees it as it is.
  EXPECT_NE(failed.body.find("incident"), std::string::npos) << failed.body;
}

}  // namespace
}  // namespace qyx::testing
