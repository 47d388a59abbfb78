// Requests of the real server against the scripted endpoint: every request of a chat fits the
// model's window with the answer's reserve, the context view's forecast is the request that is
// then sent, and every request of a turn adds up in the session, the chat, the token log and the
// trace.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/round_request.hpp"
#include "common/core/json_read.hpp"
#include "llm/tokenizer.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::runner {
namespace {

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

// A long answer: about 1,500 tokens of varied text.
std::string long_answer(int turn) {
  std::string s = "Ответ " + std::to_string(turn) + ". ";
  for (int i = 0; i < 220; ++i) s += "пункт " + std::to_string(i) + " про модуль_" + std::to_string(i * 7 + turn) + "; ";
  return s;
}

struct Server {
  TempDir t;
  int port = free_port();
  FakeLlm fake;
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> proc;
  std::vector<std::unique_ptr<SseReader>> readers;

  explicit Server(std::uint64_t window) {
    env = isolated_env(t.path(), port);
    fake.point_server_at(env);
    env["QYX_CONTEXT_SIZE"] = std::to_string(window);
  }
  bool start() {
    if (!fake.ok()) return false;
    proc = ServerProcess::start(env, {}, server_bin());
    return proc && proc->wait_ready();
  }
  fs::path data() const { return t.path() / "h" / "data"; }
  json get(const std::string& path) {
    auto v = core::parse_json(http_request(port, "GET", path).body);
    return v ? *v : json();
  }
  std::string new_chat() {
    auto r = http_request(port, "POST", "/api/chats", "{}", {"Content-Type: application/json"});
    auto v = core::parse_json(r.body);
    return v && v->contains("id") ? (*v)["id"].get<std::string>() : std::string();
  }
  // A whole turn, to its closing event and the chat's idle state.
  void turn(const std::string& id, const std::string& message) {
    readers.push_back(std::make_unique<SseReader>(port, "/api/chats/" + id + "/send", json{{"message", message}}.dump()));
    ASSERT_TRUE(readers.back()->wait_event("done", 120s)) << readers.back()->body();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (!get("/api/chats/" + id + "/meta").value("active", true)) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "turn of " << id << " still active";
  }
  // The turn's streamed requests, oldest first (not a summary's or a planner's).
  std::vector<json> streamed() const {
    std::vector<json> out;
    for (const auto& r : fake.requests())
      if (r["path"].get<std::string>().ends_with("/chat/completions") && r["json"].value("stream", false))
        out.push_back(r["json"]);
    return out;
  }
  std::vector<json> lines(const fs::path& file, const std::string& chat, const char* kind = nullptr) const {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line, nullptr, false);
          v.is_object() && v.value("chat", "") == chat && (!kind || v.value("kind", "") == kind))
        out.push_back(v);
    return out;
  }
  std::vector<json> trace(const std::string& chat, const char* kind) const {
    return lines(data() / "traces" / (chat + ".jsonl"), chat, kind);
  }
};

// What the turn loop counts of a request body: its messages and its tools.
std::uint64_t counted_tokens(const json& body) {
  std::vector<json> messages = body["messages"].get<std::vector<json>>();
  std::vector<json> tools = body.contains("tools") ? body["tools"].get<std::vector<json>>() : std::vector<json>{};
  return agent::estimate_prompt_tokens(messages, tools);
}

TEST(RequestWindow, EveryRequestWithItsAnswerReserveFitsTheWindow) {
  for (const std::uint64_t window : {8192u, 16384u, 131072u}) {
    Server s(window);
    std::vector<json> replies;
    for (int i = 0; i < 8; ++i) replies.push_back(fc::answer({long_answer(i)}));
    ASSERT_TRUE(s.fake.set_chat(replies));
    ASSERT_TRUE(s.start()) << window;
    const std::string id = s.new_chat();
    for (int i = 0; i < 8; ++i) s.turn(id, "Расскажи подробнее про часть " + std::to_string(i));

    const auto bodies = s.streamed();
    ASSERT_GE(bodies.size(), 8u) << window;
    const std::uint64_t reserve = agent::output_allowance(4096, std::nullopt, window);
    std::string fills;
    for (const auto& b : bodies) {
      const std::uint64_t n = counted_tokens(b);
      fills += std::to_string(n) + "+" + std::to_string(reserve) + " ";
      EXPECT_LE(n + reserve, window) << "window " << window << ": " << fills;
    }
    std::cout << "window " << window << " (tokens+reserve of each request): " << fills << "\n";
    const std::size_t tools = bodies.back().contains("tools") ? bodies.back()["tools"].size() : 0;
    std::cout << "window " << window << ": " << tools << " tools in the last request\n";
    if (window == 131072) {
      // A window this large bounds nothing: no trim, the whole history and the setting's tools.
      EXPECT_TRUE(s.trace(id, "context_guard").empty());
      EXPECT_EQ(bodies.back()["messages"].size(), bodies.front()["messages"].size() + 14);
      EXPECT_EQ(bodies.back()["tools"], bodies.front()["tools"]);
    } else {
      EXPECT_GT(tools, 0u) << window;
    }
  }
}

// The forecast of a fresh chat and of one after a turn: each is the request then sent.
TEST(RequestWindow, TheContextForecastIsTheRequestThenSent) {
  for (const std::uint64_t window : {16384u, 131072u}) {
    Server s(window);
    ASSERT_TRUE(s.fake.set_chat({fc::answer({"готово"}), fc::answer({"готово"})}));
    ASSERT_TRUE(s.start());
    const std::string id = s.new_chat();
    std::vector<json> forecasts;
    for (int turn = 0; turn < 2; ++turn) {
      forecasts.push_back(s.get("/api/chats/" + id + "/context"));
      ASSERT_TRUE(forecasts.back().value("ok", false)) << forecasts.back().dump();
      s.turn(id, "Привет! Как у тебя дела?");  // a message that names no pack
    }
    const auto bodies = s.streamed();
    ASSERT_EQ(bodies.size(), 2u);
    std::vector<json> requests;
    for (const auto& a : s.lines(s.data() / "context_audit.jsonl", id))
      if (a.value("phase", "") == "request") requests.push_back(a);
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(forecasts[i]["schema"]["tools"], bodies[i]["tools"].size()) << window << " turn " << i;
      EXPECT_EQ(forecasts[i]["schema"]["tokens"], requests[i]["tokens"]["tools"]) << window << " turn " << i;
    }
  }
}

// A summary request that fails leaves the digest in its place at once, and the next turn asks
// for the summary again, over the messages the digest stands for.
TEST(RequestWindow, AFailedSummaryIsAskedForAgainAtTheNextTurn) {
  Server s(8192);
  // Every request gets a streamed answer: a summary request cannot read one and fails.
  ASSERT_TRUE(s.fake.set_chat({fc::answer({long_answer(0)})}));
  ASSERT_TRUE(s.start());
  const std::string id = s.new_chat();
  auto summary_requests = [&] {
    std::vector<json> out;
    for (const auto& r : s.fake.requests())
      if (r["path"].get<std::string>().ends_with("/chat/completions") && !r["json"].value("stream", false))
        out.push_back(r["json"]);
    return out;
  };
  for (int i = 0; i < 10 && summary_requests().empty(); ++i) s.turn(id, "Расскажи подробнее про часть " + std::to_string(i));
  ASSERT_FALSE(summary_requests().empty()) << "no compaction in ten turns";
  // The digest stands in at once: the turn's own request carried it.
  const std::string system = s.streamed().back()["messages"][0]["content"];
  EXPECT_NE(system.find("<compacted-summary>\n## Сжатие контекста"), std::string::npos);

  ASSERT_TRUE(s.fake.set_chat({fc::plain_json({{"choices", {{{"message", {{"content", "КОНСПЕКТ ГОТОВ"}}}}}}}),
                               fc::answer({"ответ"})}));
  ASSERT_TRUE(s.fake.reset());
  s.turn(id, "ещё");
  const auto asked = summary_requests();
  ASSERT_EQ(asked.size(), 1u);
  // The summary covers what the digest stood for: the first turn's messages too.
  const std::string transcript = asked[0]["messages"][asked[0]["messages"].size() - 2]["content"];
  EXPECT_NE(transcript.find("Расскажи подробнее про часть 0"), std::string::npos) << transcript.substr(0, 400);
  // The messages themselves, not the digest passed on as if it were the model's summary.
  EXPECT_EQ(transcript.find("Предыдущий конспект:\n## Сжатие контекста"), std::string::npos) << transcript.substr(0, 400);
  const auto bodies = s.streamed();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find("<compacted-summary>\nКОНСПЕКТ ГОТОВ"),
            std::string::npos);
}

// Every request of a scripted session against the endpoint's own log: the tool round and the
// answer, both empty-answer retries, a plain answer.
TEST(RequestWindow, EveryRequestAddsUpInSessionChatTokenLogAndTrace) {
  Server s(131072);
  auto with_usage = [](std::vector<json> steps, std::uint64_t prompt, std::uint64_t completion) {
    steps.push_back(fc::usage(fc::usage_object(prompt, completion)));
    steps.push_back(fc::done());
    return fc::stream(std::move(steps));
  };
  const std::vector<json> replies = {
      with_usage({fc::tool(0, "c1", "read_file", R"({"path":"nope.txt"})")}, 1000, 11),
      with_usage({fc::content("прочитал")}, 2000, 22),
      with_usage({fc::content("  ")}, 3000, 33),
      with_usage({fc::content("\n")}, 4000, 44),
      with_usage({fc::content("наконец")}, 5000, 55),
      with_usage({fc::content("третий")}, 6000, 66),
  };
  ASSERT_TRUE(s.fake.set_chat(replies));
  ASSERT_TRUE(s.start());
  const std::string id = s.new_chat();
  for (const char* m : {"прочитай nope.txt", "ответь", "ещё"}) s.turn(id, m);

  const auto bodies = s.streamed();
  ASSERT_EQ(bodies.size(), 6u);
  const json session = s.get("/api/stats/session")["session"];
  EXPECT_EQ(session["tokens"]["prompt"], 21000);
  EXPECT_EQ(session["tokens"]["completion"], 231);
  // Each request brought a first token (the tool call's too), and each one is a sample.
  // The file is written a moment after the counters change, by a writer of its own.
  json totals;
  poll_until([&] {
    totals = json::parse(command_output("cat '" + (s.data() / "session_stats.json").string() + "'"), nullptr, false);
    return totals.is_object() && totals.value("ttft_n", 0) == 6;
  });
  EXPECT_EQ(totals["ttft_n"], 6) << totals.dump();
  EXPECT_TRUE(session["ttft_ms"].is_number()) << session.dump();
  const json stats = s.get("/api/chats/" + id + "/meta")["stats"];
  EXPECT_EQ(stats["requests"], 6);
  EXPECT_EQ(stats["hit"].get<std::uint64_t>() + stats["miss"].get<std::uint64_t>(), 21000u);
  EXPECT_EQ(stats["out"], 231);
  EXPECT_EQ(s.lines(s.data() / "tokens.jsonl", id).size(), 6u);
  EXPECT_EQ(s.trace(id, "llm_request").size(), 6u);
  std::uint64_t turn_requests = 0;
  for (const auto& done : s.trace(id, "turn_done")) turn_requests += done["stats"]["requests"].get<std::uint64_t>();
  EXPECT_EQ(turn_requests, 6u);
  // The chat's token statistics count them too, both empty-answer retries included.
  const json tokens = s.get("/api/chats/" + id + "/tokens/stats");
  EXPECT_EQ(tokens["requests"], 6) << tokens.dump();
  EXPECT_EQ(tokens["points"].size(), 6u);
  std::cout << "session: " << session["tokens"].dump() << " ttft " << session["ttft_ms"] << " chat: " << stats.dump() << " endpoint requests: " << bodies.size()
            << "\n";
}

}  // namespace
}  // namespace qyx::runner
