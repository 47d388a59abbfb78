// The context audit of the real server: turns through the scripted endpoint write their
// request and usage lines to context_audit.jsonl (read back with python3) and their trace
// events, the report routes answer them (read with curl), and the knowledge notes reach the
// prompt of a send and of a resume.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/core/json_read.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

namespace {

// Runs the real server as a process against a scripted chat endpoint and checks what it records
// and reports about the context of its model requests. A test scripts the model's answers, sends a
// turn and reads its events, waits until the chat is inactive, and only then looks at the audit
// file, the trace file, the report routes or the request bodies the endpoint received. SetUp only
// prepares the environment; a test calls start() itself, after putting in place the data files the
// server should find. The audit file is shared by all chats, so its lines are picked out by chat
// id.
struct ContextAudit : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    env = isolated_env(t.path(), port);
    env["QYX_LLM_API_BASE"] = fake.api_base();
    env["QYX_LLM_API_KEY"] = "k";
    env["QYX_LLM_MODEL"] = "m1";
  }
  void start() {
    server = ServerProcess::start(env, {}, server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  }
  fs::path data() const { return t.path() / "h" / "data"; }
  fs::path audit_file() const { return data() / "context_audit.jsonl"; }

  // Gives an empty string when the answer does not parse or has no id, so a failed creation shows
  // up in the first step that uses the id.
  std::string new_chat() {
    auto r = http_request(port, "POST", "/api/chats", "{}", {"Content-Type: application/json"});
    auto v = qyx::core::parse_json(r.body);
    return v && v->contains("id") ? (*v)["id"].get<std::string>() : std::string();
  }
  // Each reader is held by pointer, so the returned reference stays valid when a later call makes
  // the vector grow.
  SseReader& open(const std::string& path, const json& body) {
    readers.push_back(std::make_unique<SseReader>(port, path, body.dump()));
    return *readers.back();
  }
  // A whole turn of `id`, to its closing event.
  void turn(const std::string& id, const std::string& message) {
    SseReader& r = open("/api/chats/" + id + "/send", {{"message", message}});
    ASSERT_TRUE(r.wait_event("done", 60s)) << r.body();
    // The closing event is not taken as the end of the turn's work: the files are read only after
    // the server itself reports the chat inactive.
    wait_idle(id);
  }
  void wait_idle(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto v = qyx::core::parse_json(http_request(port, "GET", "/api/chats/" + id + "/meta").body);
      // Only an explicit false ends the wait. An answer that does not parse, or one without the
      // field, counts as still active and is asked for again until the 30 seconds run out.
      if (v && !v->value("active", true)) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "turn of " << id << " still active";
  }
  // The audit lines of a chat, each checked by python3 to be one compact object with its keys
  // sorted at every level, as the server writes every object it builds.
  std::vector<json> audit_lines(const std::string& chat) {
    // Python loads each line and writes it again in compact, sorted form; a line that differs from
    // its rewritten self prints BAD, and the output is then no longer "ok". Non-ASCII text is kept
    // as it is, so escaped Cyrillic would fail too. The whole file is checked, not just this
    // chat's lines, so lines a test writes beforehand must have the same form.
    const std::string check = command_output(
        "python3 -c \"import json,sys\n"
        "for l in open(sys.argv[1], encoding='utf-8'):\n"
        "  l = l.rstrip('\\n'); o = json.loads(l)\n"
        "  if json.dumps(o, separators=(',', ':'), ensure_ascii=False, sort_keys=True) != l: print('BAD', l)\n"
        "print('ok')\" '" + audit_file().string() + "'");
    EXPECT_EQ(check, "ok");
    std::vector<json> out;
    std::ifstream in(audit_file());
    // Parsing runs without exceptions: a broken line becomes a discarded value, which is not an
    // object and is skipped. An object without the key yields null, which equals no chat id.
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line, nullptr, false); v.is_object() && v["chat"] == chat) out.push_back(v);
    return out;
  }
  std::vector<json> trace_events(const std::string& chat, const std::string& kind) {
    std::vector<json> out;
    // Traces are one file per chat, so only the kind is filtered. A file that cannot be opened
    // gives an empty list, which the caller's size check catches.
    std::ifstream in(data() / "traces" / (chat + ".jsonl"));
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line, nullptr, false); v.is_object() && v["kind"] == kind) out.push_back(v);
    return out;
  }
  std::vector<json> llm_bodies() {
    std::vector<json> out;
    // A body without a "stream" field counts as streamed; only an explicit false leaves it out.
    for (const auto& r : fake.requests())
      if (r["path"].get<std::string>().ends_with("/chat/completions") && r["json"].value("stream", true))
        out.push_back(r["json"]);  // the turn's streamed rounds, not its planner's request
    return out;
  }
  // curl's status line and body of a GET.
  std::pair<int, std::string> curl(const std::string& path_and_query) {
    // The -g option stops curl from expanding brackets and braces in the query, and -w adds the
    // status after a newline of its own.
    const std::string out = command_output("curl -s -g -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(port) +
                                           path_and_query + "'");
    // The last newline is the one curl added, so a body may hold newlines itself: "{}\n200" splits
    // into 200 and "{}".
    const auto nl = out.rfind('\n');
    return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  }

  // Members are destroyed in reverse order: the readers first, then the server, then the endpoint
  // it talks to, and the temporary directory last.
  TempDir t;
  int port = free_port();
  FakeLlm fake;
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::unique_ptr<SseReader>> readers;
};

}  // namespace

TEST_F(ContextAudit, EachRoundWritesARequestAndAUsageLineAndTheRoutesReportThem) {
  start();
  // The tool call in the first answer makes the server ask the model again, which gives two rounds
  // in one turn. The first usage has no cache figure, the second reports 40 cached tokens of 100,
  // so both cases are covered.
  ASSERT_TRUE(fake.set_chat(
      {fc::stream({fc::tool(0, "call_1", "placeholder_tool", "{}"), fc::usage(fc::usage_object(100, 5)), fc::done()}),
       fc::answer({"готово"}, json{{"prompt_tokens", 100}, {"prompt_tokens_details", {{"cached_tokens", 40}}}})}));
  const std::string id = new_chat();
  turn(id, "сделай что-нибудь полезное");
  const auto bodies = llm_bodies();
  ASSERT_EQ(bodies.size(), 2u);

  const auto lines = audit_lines(id);
  ASSERT_EQ(lines.size(), 4u);
  // The lines lie in the order they were written: the request of a round, then its usage, then the
  // next round.
  const json &req1 = lines[0], &use1 = lines[1], &req2 = lines[2], &use2 = lines[3];
  EXPECT_EQ(req1["phase"], "request");
  EXPECT_TRUE(req1["usage"].is_null());
  EXPECT_EQ(req1["ok"], true);
  EXPECT_EQ(req1["round"], 1);
  EXPECT_EQ(req1["recommendations"][0], "Первый запрос: кэш-префикс ещё не прогрет.");
  EXPECT_EQ(req1["prefix"]["system_changed"], false);
  // Nothing was sent before round 1, so there is no shared prefix and the projected hit is zero.
  EXPECT_EQ(req1["prefix"]["common_messages"], 0);
  EXPECT_EQ(req1["prefix"]["projected_cache_hit_pct"], 0.0);
  EXPECT_EQ(req1["tokens"]["tokenizer"], "deepseek_v4_tokenizer.json");
  EXPECT_EQ(req1["tokens"]["exact"], true);
  EXPECT_EQ(req1["context"]["messages"], bodies[0]["messages"].size());
  EXPECT_EQ(req1["context"]["tools"], bodies[0]["tools"].size());
  const std::string id1 = req1["id"];
  // The audit id begins with the chat id and the round number; what follows them is left
  // unchecked.
  EXPECT_TRUE(id1.starts_with(id + ":1:")) << id1;

  // The usage line repeats these fields of its request line, time included, so the two can be
  // matched as one audit.
  for (const char* k : {"id", "chat", "round", "ts"}) EXPECT_EQ(use1[k], req1[k]) << k;
  EXPECT_EQ(use1["phase"], "usage");
  // Without a cache figure the whole prompt counts as missed: hit 0, miss 100. The source
  // "not_reported" tells this zero apart from one the provider measured.
  EXPECT_EQ(use1["usage"], json::parse(R"({"cache_hit_pct":0.0,"cache_source":"not_reported","completion":5,"hit":0,"miss":100,"prompt":100})"));
  EXPECT_EQ(use1["warnings"].back(), "провайдер не вернул cache-usage; фактический cache hit неизвестен");
  EXPECT_EQ(use1["score"], req1["score"]);
  EXPECT_EQ(use1["tokens"]["actual"], 100);

  EXPECT_EQ(req2["round"], 2);
  EXPECT_EQ(req2["prefix"]["system_changed"], false);
  EXPECT_EQ(req2["prefix"]["tools_changed"], false);
  // Round 2 repeats all the messages of round 1 unchanged and adds its own after them, so the
  // common prefix is as long as round 1's whole list.
  EXPECT_EQ(req2["prefix"]["common_messages"], req1["context"]["messages"]);
  const json& tk = req2["tokens"];
  EXPECT_EQ(tk["total"], tk["system"].get<std::uint64_t>() + tk["tools"].get<std::uint64_t>() + tk["messages"].get<std::uint64_t>());
  // P: the message tokens of round 1's messages, which are round 2's first ones (the request
  // line holds their sum as round 1's "messages").
  const double expected = std::round(1000.0 * double(tk["system"].get<std::uint64_t>() + tk["tools"].get<std::uint64_t>() +
                                                     req1["tokens"]["messages"].get<std::uint64_t>()) /
                                     tk["total"].get<double>()) / 10.0;
  // The projected hit is the share of the prompt that round 1 already sent, in percent with one
  // decimal. With 2 of 3 tokens shared, 666.7 rounds to 667 and gives 66.7.
  EXPECT_EQ(req2["prefix"]["projected_cache_hit_pct"], expected);
  EXPECT_EQ(use2["usage"]["cache_source"], "provider");
  // The provider reported 40 cached tokens of 100, so 60 are missed and the hit is 40.0 percent.
  EXPECT_EQ(use2["usage"]["miss"], 60);
  EXPECT_EQ(use2["usage"]["cache_hit_pct"], 40.0);

  const auto events = trace_events(id, "context_manager");
  // The trace holds an event for each audit line, in the same order and under the same id.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["phase"], "request");
  EXPECT_EQ(events[1]["phase"], "usage");
  EXPECT_EQ(events[1]["id"], id1);

  // The report: one entry per audit, as its usage line, newest first.
  auto [status, body] = curl("/api/context/audit?chat=" + id);
  ASSERT_EQ(status, 200) << body;
  json report = json::parse(body);
  // Four lines make two entries, because the request and usage lines of one audit are merged.
  ASSERT_EQ(report["recent"].size(), 2u);
  EXPECT_EQ(report["recent"][0], use2);
  EXPECT_EQ(report["latest"], use2);
  // The unreported round counts as 0 in the average: (0.0 + 40.0) / 2 = 20.0.
  EXPECT_EQ(report["aggregate"]["avg_cache_hit_pct"], 20.0);
  // A limit of 0 is raised to 1, while one that is not a number is refused with 400 instead of
  // falling back to the default.
  EXPECT_EQ(json::parse(curl("/api/context/audit?limit=0").second)["recent"].size(), 1u);
  auto [bad_status, bad_body] = curl("/api/context/audit?limit=abc");
  EXPECT_EQ(bad_status, 400);
  EXPECT_TRUE(bad_body.starts_with("Failed to deserialize query string")) << bad_body;
  auto [twice_status, twice_body] = curl("/api/context/audit?chat=a&chat=b");
  EXPECT_EQ(twice_status, 400);
  EXPECT_EQ(twice_body, "Failed to deserialize query string: duplicate field `chat`");

  auto [stats_status, stats_body] = curl("/api/context/stats?chat=" + id + "&limit=1");
  ASSERT_EQ(stats_status, 200) << stats_body;
  json stats = json::parse(stats_body);
  EXPECT_EQ(stats["kind"], "context_stats");
  EXPECT_EQ(stats["stats"]["turns"], 1);
  EXPECT_EQ(stats["recent"].size(), 1u);
  EXPECT_EQ(stats["latest"], use2);
}

TEST_F(ContextAudit, AnEstimateIsNeverTakenForTheProvidersFiguresAndNoUsageWritesNoUsageLine) {
  // Audits of an earlier run, for the report's default limit.
  fs::create_directories(data());
  std::string earlier;
  // 25 audits are more than the default limit of 20. Their ids differ, so none are merged, and 10
  // + i runs from 10 to 34, which keeps the seconds at two digits.
  for (int i = 0; i < 25; ++i)
    earlier += json{{"chat", "old"}, {"id", "old:" + std::to_string(i)}, {"ts", "2025-01-01T00:00:" + std::to_string(10 + i) + "+00:00"}}.dump() + "\n";
  write_text(audit_file(), earlier);
  start();
  ASSERT_TRUE(fake.set_chat({fc::answer({"раз"}, json{{"prompt_tokens", 100}})}));
  const std::string a = new_chat();
  turn(a, "первый");
  auto lines = audit_lines(a);
  ASSERT_EQ(lines.size(), 2u);
  // A missing completion count is written as 0, and the prompt count is the provider's 100, not
  // the server's own estimate.
  EXPECT_EQ(lines[1]["usage"], json::parse(R"({"cache_hit_pct":0.0,"cache_source":"not_reported","completion":0,"hit":0,"miss":100,"prompt":100})"));

  ASSERT_TRUE(fake.set_chat({fc::answer({"два"})}));
  const std::string b = new_chat();
  turn(b, "второй");
  lines = audit_lines(b);
  // An answer with no usage at all leaves the request line alone; no usage line is made up from
  // the estimate.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["phase"], "request");

  EXPECT_EQ(json::parse(curl("/api/context/audit").second)["recent"].size(), 20u);
  const json all = json::parse(curl("/api/context/audit?limit=500").second);
  EXPECT_EQ(all["recent"].size(), 27u);  // 25 earlier, then a's audit once and b's
  // The name is treated as an ordinary chat filter and matches none of the 27 audits.
  EXPECT_EQ(json::parse(curl("/api/context/audit?chat=__global__").second)["recent"].size(), 0u);
}

TEST_F(ContextAudit, KnowledgeNotesReachTheSendAndTheResume) {
  fs::create_directories(data());
  // The first note's tag also occurs in the message sent below.
  write_text(data() / "knowledge.jsonl",
             R"({"tags":"deploy","text":"сервер поднимается через systemd","ts":"2025-01-01T00:00:00+00:00"})" "\n"
             R"({"tags":"","text":"про кэш","ts":"2025-01-02T00:00:00+00:00"})" "\n");
  start();
  // The heading and the deploy note are searched for as one string, so the note must come directly
  // after the heading.
  const std::string section = "## БАЗА ЗНАНИЙ (автоматически, актуальные заметки)\n"
                              "- [2025-01-01T00:00:00+00:00] сервер поднимается через systemd  #deploy\n";
  auto carries = [&](const json& body) {
    for (const auto& m : body["messages"])
      if (m["content"].is_string() && m["content"].get<std::string>().find(section) != std::string::npos) return true;
    return false;
  };
  // The pause keeps the answer open between its two pieces, so that the cancel reaches a turn
  // still running.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("частичный "), fc::pause(30), fc::content("хвост"), fc::done()})}));
  const std::string id = new_chat();
  SseReader& r = open("/api/chats/" + id + "/send", {{"message", "как сделать deploy сервера?"}});
  // Once text has arrived the model request has been made, so its body can be read while the turn
  // goes on.
  ASSERT_TRUE(r.wait_event("text", 60s)) << r.body();
  auto bodies = llm_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(carries(bodies[0])) << bodies[0]["messages"].dump();

  EXPECT_EQ(http_request(port, "POST", "/api/chats/" + id + "/cancel", "{}", {"Content-Type: application/json"}).status, 200);
  ASSERT_TRUE(r.wait_event("terminal", 30s)) << r.body();
  wait_idle(id);
  // The reset drops the requests recorded so far, so the single body counted below is the resume's
  // own.
  ASSERT_TRUE(fake.reset());
  ASSERT_TRUE(fake.set_chat({fc::answer({"дальше"})}));
  SseReader& resumed = open("/api/chats/" + id + "/resume", json::object());
  ASSERT_TRUE(resumed.wait_event("done", 60s)) << resumed.body();
  bodies = llm_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(carries(bodies[0])) << bodies[0]["messages"].dump();
}
