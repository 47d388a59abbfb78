// The quality report and the prompt-cache statistics over real chats, trace files and token log,
// through the server's router on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "server/tests/api/chats_api_fixture.hpp"
#include "common/core/fs.hpp"
#include "ops/quality.hpp"
#include "store/trace.hpp"

namespace qyx::testing {
namespace {

namespace fs = std::filesystem;

// Writes fixture lines to a file, one per call, as the trace and the token log grow.
void write_lines(const fs::path& path, const std::vector<std::string>& lines, const std::string& last = {}) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) out << l << "\n";
  out << last;
}

std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class QualityApi : public ChatsApi {
 protected:
  fs::path quality_dir() const { return base::resolve_data_dir() / "quality"; }
  std::string chat_with_events(std::vector<json> events, const std::string& project = "") {
    return new_chat([&](store::Chat& c) {
      c.tool_events = std::move(events);
      c.project_path = project;
    });
  }
};

TEST_F(QualityApi, EmptyStoreGivesZerosAndWritesBothFiles) {
  json r = get_json("/api/quality/report");
  EXPECT_EQ(r["chats"], 0);
  EXPECT_EQ(r["messages"], 0);
  EXPECT_EQ(r["tokens"], json({{"hit", 0}, {"miss", 0}, {"out", 0}, {"requests", 0}, {"turns", 0}}));
  EXPECT_EQ(r["tools"], json({{"by_error_class", json::object()}, {"by_project", json::object()},
                              {"by_tool", json::object()}, {"error_rate", 0.0}, {"errors", 0}, {"total", 0}}));
  EXPECT_TRUE(r["tools"]["error_rate"].is_number_float());
  EXPECT_EQ(r["recent_errors"], json::array());
  EXPECT_EQ(r["trace_errors"], json({{"by_kind", json::object()}, {"total", 0}}));
  ASSERT_TRUE(r["generated_at"].get<std::string>().ends_with("+00:00")) << r["generated_at"];

  auto text = core::read_file(quality_dir() / "report.json");
  ASSERT_TRUE(text);
  json written = json::parse(*text);
  EXPECT_EQ(written, r);
  EXPECT_EQ(*text, written.dump(2));  // pretty, keys sorted
  EXPECT_EQ(core::read_file(quality_dir() / "errors.jsonl"), std::string());
  struct stat st {};
  ASSERT_EQ(::stat(quality_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((quality_dir() / "report.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QualityApi, FailedCallsAreClassifiedCountedAndRecorded) {
  const std::string long_text(600, 'z');
  const std::string a = chat_with_events(
      {
          {{"name", "read"}, {"ok", true}, {"error", "x"}, {"ts", "t1"}},                       // failed
          {{"name", "read"}, {"ok", false}, {"error", ""}, {"message", "m"}},                  // failed, text ""
          {{"name", "s"}, {"ok", true}, {"error_class", "success"}},                           // not failed
          {{"name", "s"}, {"ok", true}, {"error_class", "none"}},                              // not failed
          {{"name", "s"}, {"ok", true}, {"error_class", "ok"}},                                // not failed
          {{"name", "s"}, {"ok", true}, {"error_class", "unknown"}},                           // not failed
          {{"name", "s"}, {"ok", true}, {"error_class", ""}},                                  // not failed
          "not an object",                                                                     // not failed
          {{"name", "w"}, {"ok", true}, {"error_class", " ok"}, {"result", "r"}},              // failed
          {{"ok", false}, {"error_class", "unknown"}, {"error", long_text}},                   // "?", tool_error
          {{"name", "read"}, {"ok", true}, {"error", "x"}},                                    // repeat: counted
      },
      "/p");
  // A call is one record: its "call" half and the turn's "turn_stats" are not calls; a failed
  // result carries its class.
  const std::string b = chat_with_events({{{"name", "read"}, {"error", "x"}},
                                          {{"kind", "call"}, {"name", "http_request"}},
                                          {{"kind", "result"}, {"name", "http_request"}, {"ok", false},
                                           {"error_class", "timeout"}, {"preview", "{\"error\":\"timed out\"}"}},
                                          {{"kind", "turn_stats"}, {"hit", 1}},
                                          {{"kind", "result"}, {"name", "glob"}, {"ok", true}}});
  ASSERT_TRUE(store::update_chat(*state.store, b, [](store::Chat& c) {
    c.stats = {{"hit", 5}, {"miss", -1}, {"out", 2.5}, {"requests", "3"}, {"turns", 1}};
  }));

  json r = get_json("/api/quality/report");
  EXPECT_EQ(r["chats"], 2);
  EXPECT_EQ(r["tokens"], json({{"hit", 5}, {"miss", 0}, {"out", 0}, {"requests", 0}, {"turns", 1}}));
  const json& t = r["tools"];
  EXPECT_EQ(t["total"], 13);
  EXPECT_EQ(t["errors"], 7);
  EXPECT_DOUBLE_EQ(t["error_rate"].get<double>(), 7.0 / 13.0);
  EXPECT_EQ(t["by_tool"], json({{"?", 1}, {"http_request", 1}, {"read", 4}, {"w", 1}}));
  EXPECT_EQ(t["by_project"], json({{"", 2}, {"/p", 5}}));
  EXPECT_EQ(t["by_error_class"], json({{" ok:r", 1}, {"timeout:{\"error\":\"timed out\"}", 1}, {"tool_error:", 1},
                                       {"tool_error:x", 3}, {"tool_error:" + std::string(90, 'z'), 1}}));
  const json& rec = r["recent_errors"];
  ASSERT_EQ(rec.size(), 6u) << rec.dump();
  EXPECT_EQ(rec[0], json({{"chat", a}, {"error", "x"}, {"error_class", "tool_error"}, {"project", "/p"},
                          {"title", "c"}, {"tool", "read"}, {"ts", "t1"}}));
  EXPECT_EQ(rec[1]["error"], "");
  EXPECT_EQ(rec[2]["error_class"], " ok");
  EXPECT_EQ(rec[3]["error"], std::string(500, 'z'));
  EXPECT_EQ(rec[3]["tool"], "?");
  EXPECT_EQ(rec[4]["chat"], b);  // the same failure in another chat is its own record
  EXPECT_EQ(rec[5]["error_class"], "timeout");

  // A second build over the same store appends nothing new to the failure log.
  const auto log = quality_dir() / "errors.jsonl";
  ASSERT_EQ(file_lines(log).size(), 6u);
  (void)ops::build_quality_report(state.store);
  auto lines = file_lines(log);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(json::parse(lines[0]), rec[0]);
}

TEST_F(QualityApi, OnlyTheFirstHundredDistinctFailuresAreRecorded) {
  std::vector<json> events;
  for (int i = 0; i < 101; ++i) events.push_back({{"name", "t"}, {"error", "e" + std::to_string(i)}});
  chat_with_events(std::move(events));
  json r = get_json("/api/quality/report");
  EXPECT_EQ(r["tools"]["errors"], 101);
  EXPECT_EQ(r["recent_errors"].size(), 100u);
  EXPECT_EQ(file_lines(quality_dir() / "errors.jsonl").size(), 20u);
}

TEST_F(QualityApi, TraceErrorsComeFromTheLastLinesOfEachTrace) {
  std::vector<std::string> big;
  big.push_back(R"({"kind":"turn_error"})");  // among the first 500 of 3500: not examined
  for (int i = 1; i < 3499; ++i) big.push_back(R"({"kind":"llm_request"})");
  big.push_back(R"({"kind":"incident"})");
  write_lines(store::trace_dir() / "big.jsonl", big);
  write_lines(store::trace_dir() / "other.jsonl",
              {R"({"kind":"llm_error"})", R"({"kind":"turn_error "})", "not json", "",
               R"({"kind":"client_error"})", R"({"kind":"turn_error"})", "\xff\xfe"},
              R"({"kind":"turn_error"})");  // a last line without its newline still counts
  json r = get_json("/api/quality/report");
  EXPECT_EQ(r["trace_errors"],
            json({{"by_kind", {{"client_error", 1}, {"incident", 1}, {"llm_error", 1}, {"turn_error", 2}}},
                  {"total", 5}}));
}

TEST_F(QualityApi, ConcurrentBuildsLeaveAWholeReport) {
  chat_with_events({{{"name", "t"}, {"error", "e"}}});
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return request("GET", "/api/quality/report").status; }));
  (void)ops::build_quality_report(state.store);
  for (auto& c : calls) EXPECT_EQ(c.get(), 200);
  auto text = core::read_file(quality_dir() / "report.json");
  ASSERT_TRUE(text);
  json written = json::parse(*text, nullptr, false);
  ASSERT_FALSE(written.is_discarded());
  EXPECT_EQ(written["tools"]["errors"], 1);
  EXPECT_EQ(file_lines(quality_dir() / "errors.jsonl").size(), 1u);
}

class TokenStatsApi : public ChatsApi {};

std::string request_line(int round, const std::string& tools, const std::string& system) {
  json r = {{"kind", "llm_request"}, {"round", round}};
  if (!tools.empty()) r["tools_hash"] = tools;
  if (!system.empty()) r["system_hash"] = system;
  return r.dump();
}

std::string response_line(int round, json usage) {
  return json({{"kind", "llm_response"}, {"round", round}, {"ts", "t" + std::to_string(round)}, {"usage", usage}})
      .dump();
}

TEST_F(TokenStatsApi, ChatPointsAndBreaksFollowTheTrace) {
  write_lines(store::trace_file_path("c1"),
              {
                  request_line(1, "T1", "S1"),
                  response_line(1, {{"prompt_tokens", 0}}),  // no point
                  response_line(1, {{"prompt_tokens", 1000}, {"prompt_tokens_details", {{"cached_tokens", 0}}}}),
                  request_line(2, "", "S1"),  // no tools hash: neither a change nor a reset
                  response_line(2, {{"prompt_tokens", 1000}, {"completion_tokens", 7},
                                    {"prompt_tokens_details", {{"cached_tokens", 300}}}}),
                  request_line(3, "T2", "S2"),  // both changed
                  response_line(3, {{"prompt_tokens", 1200}, {"prompt_cache_hit_tokens", 0},
                                    {"prompt_cache_miss_tokens", 1200}}),
                  request_line(4, "T2", "S3"),  // system only, share 0.4567
                  response_line(4, {{"prompt_tokens", 10000}, {"prompt_cache_hit_tokens", 4567},
                                    {"prompt_cache_miss_tokens", 5433}}),
                  request_line(5, "T2", "S4"),  // system only, share exactly 0.5: no break
                  response_line(5, {{"prompt_tokens", 100}, {"prompt_cache_hit_tokens", 50},
                                    {"prompt_cache_miss_tokens", 50}}),
                  request_line(6, "T2", "S4"),
                  request_line(6, "T1", "S4"),  // a later request of round 6 decides its flags
                  response_line(6, {{"prompt_tokens", 100}, {"prompt_cache_hit_tokens", 10},
                                    {"prompt_cache_miss_tokens", 90}}),
              });
  json r = get_json("/api/chats/c1/tokens/stats");
  ASSERT_EQ(r["requests"], 6) << r.dump();
  const json& p = r["points"];
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0], json({{"cache_supported", false}, {"hit", 0}, {"miss", 0}, {"out", 0},
                        {"prefix_system_changed", false}, {"prefix_tools_changed", false}, {"prompt", 1000},
                        {"round", 1}, {"ts", "t1"}}));
  EXPECT_EQ(p[1]["hit"], 300);
  EXPECT_EQ(p[1]["miss"], 700);
  EXPECT_EQ(p[1]["out"], 7);
  EXPECT_EQ(p[1]["prefix_tools_changed"], false);
  EXPECT_EQ(p[2]["prefix_tools_changed"], true);
  EXPECT_EQ(p[2]["prefix_system_changed"], true);
  EXPECT_EQ(p[5]["prefix_tools_changed"], true);
  EXPECT_EQ(r["breaks"], json::parse(R"([
      {"hit":0,"miss":1200,"ratio":0.0,"reason":"tools_schema","round":3},
      {"hit":4567,"miss":5433,"ratio":45.7,"reason":"system_prompt","round":4},
      {"hit":10,"miss":90,"ratio":10.0,"reason":"tools_schema","round":6}])"));
  EXPECT_EQ(r["cache_supported"], true);
  EXPECT_EQ(r["unsupported"], 1);
  EXPECT_EQ(r["note"], "");
  EXPECT_EQ(r["hit"], 300 + 0 + 4567 + 50 + 10);
  EXPECT_EQ(r["miss"], 700 + 1200 + 5433 + 50 + 90);
  EXPECT_DOUBLE_EQ(r["ratio"].get<double>(), 4927.0 / (4927.0 + 7473.0));
  EXPECT_EQ(r["chat"], "c1");
}

TEST_F(TokenStatsApi, LimitKeepsTheNewestPoints) {
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) lines.push_back(response_line(i, {{"prompt_tokens", 10}}));
  write_lines(store::trace_file_path("many"), lines);
  for (auto [query, want] : std::vector<std::pair<std::string, std::size_t>>{{"", 60}, {"?limit=0", 1},
                                                                           {"?limit=10000", 500}}) {
    json r = get_json("/api/chats/many/tokens/stats" + query);
    ASSERT_EQ(r["points"].size(), want) << query;
    EXPECT_EQ(r["points"].back()["round"], 599) << query;
    EXPECT_EQ(r["requests"], 600) << query;
  }
  EXPECT_EQ(request("GET", "/api/chats/many/tokens/stats?limit=x").status, 400);
}

TEST_F(TokenStatsApi, IdsThatCannotNameATraceGiveTheEmptyAnswer) {
  write_lines(store::trace_dir() / "x.jsonl", {response_line(1, {{"prompt_tokens", 10}, {"prompt_cache_hit_tokens", 5}})});
  const json empty = {{"breaks", json::array()}, {"cache_supported", false}, {"hit", 0}, {"miss", 0},
                      {"note", "провайдер LLM не отдаёт hit/miss для этого чата"}, {"points", json::array()},
                      {"ratio", 0.0}, {"requests", 0}, {"unsupported", 0}};
  for (std::string path : {"a:x", "..%2Fx", "..%5Cx", "nochat"}) {
    json r = get_json("/api/chats/" + path + "/tokens/stats");
    r.erase("chat");
    EXPECT_EQ(r, empty) << path;
  }
}

TEST_F(TokenStatsApi, ServerWideShareOverTheLastLogLines) {
  const auto log = base::resolve_data_dir() / "tokens.jsonl";
  EXPECT_EQ(get_json("/api/tokens/stats"), json({{"hit", 0}, {"miss", 0}, {"points", json::array()}, {"ratio", 0.0}}));
  write_lines(log,
              {R"({"prompt":5,"hit":999,"miss":1})", R"({"prompt":1000,"hit":400,"miss":600})",
               R"({"prompt":10,"hit":null,"miss":null})"},
              R"({"prompt":7,"hi)");
  json r = get_json("/api/tokens/stats?limit=3");
  EXPECT_EQ(r["points"], json::parse(R"([{"hit":400,"miss":600,"prompt":1000},{"hit":0,"miss":0,"prompt":10}])"));
  EXPECT_DOUBLE_EQ(r["ratio"].get<double>(), 0.4);
  EXPECT_EQ(r["hit"], 400);
}

}  // namespace
}  // namespace qyx::testing
