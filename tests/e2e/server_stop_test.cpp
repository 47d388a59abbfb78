// The server's clean stop: SIGTERM or SIGINT while a turn streams from a slow endpoint and a
// desktop client long-polls the hub. The process ends with 0 within five seconds, the turn's
// partial reply is saved, nothing half-written or still running is left behind, and the next
// start resumes the chat.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "common/core/json_read.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/scripted_client.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

json get(int port, const std::string& path) {
  auto v = qyx::core::parse_json(http_request(port, "GET", path).body);
  return v ? *v : json();
}

// Polls `probe` until it holds or the bound passes.
template <class F>
bool wait_until(F probe, std::chrono::milliseconds bound = 30s) {
  const auto until = Clock::now() + bound;
  while (!probe()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process that is still there and not a zombie.
bool process_alive(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::vector<std::string> temp_leftovers(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace

TEST(ServerStop, ASignalStopsTheServerCleanlyAndTheChatResumesAfterRestart) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir t;
    const int port = free_port();
    FakeLlm fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto env = isolated_env(t.path(), port);
    fake.point_server_at(env);
    env["QYX_SELF_HEAL"] = "0";
    auto server = ServerProcess::start(env, {}, server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();

    auto client = std::make_unique<ScriptedClient>(
        "http://127.0.0.1:" + std::to_string(port), "c1", "local_exec",
        ScriptedClient::Script{.answer = [](const json& job) -> json {
          if (job["name"] == "local_mcp_catalog") return json{{"loading", false}, {"servers", json::array()}};
          return json::array();
        }});
    ASSERT_TRUE(wait_until([&] { return get(port, "/api/agent/clients").dump().find("\"c1\"") != std::string::npos; }))
        << get(port, "/api/agent/clients");
    // The warm-up has started the embedding worker.
    pid_t worker = 0;
    ASSERT_TRUE(wait_until([&] {
      worker = get(port, "/api/embedding/status").value("/worker/pid"_json_pointer, 0);
      return worker > 0;
    })) << get(port, "/api/embedding/status");

    const auto made = qyx::core::parse_json(
        http_request(port, "POST", "/api/chats", "{}", {"Content-Type: application/json"}).body);
    ASSERT_TRUE(made && made->contains("id"));
    const std::string id = (*made)["id"];
    ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("частичный "), fc::pause(60), fc::content("хвост"), fc::done()})}));
    SseReader turn(port, "/api/chats/" + id + "/send", json{{"message", "вопрос"}}.dump());
    ASSERT_TRUE(turn.wait_event("text")) << turn.body();

    const auto sent = Clock::now();
    ASSERT_EQ(::kill(server->child().pid(), sig), 0);
    const auto code = server->wait_exit(5s);
    ASSERT_TRUE(code) << "still running 5 s after the signal\n" << server->err();
    EXPECT_EQ(*code, 0) << server->err();
    EXPECT_LT(Clock::now() - sent, 5s);
    client.reset();
    // Written only once every turn task and every loop of the stop group had ended in time.
    const std::string log = read_text(t.path() / "h" / "data" / "logs" / "server.log");
    EXPECT_NE(log.find(std::string("stop: ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT")), std::string::npos) << log;
    EXPECT_NE(log.find("stop: done"), std::string::npos) << log;

    EXPECT_TRUE(wait_until([&] { return !process_alive(worker); }, 2s)) << "embedding worker " << worker << " left";
    EXPECT_EQ(temp_leftovers(t.path()), std::vector<std::string>{});
    const fs::path db = t.path() / "d" / "chats.sqlite3";
    ASSERT_TRUE(fs::exists(db));
    EXPECT_EQ(command_output("sqlite3 '" + db.string() + "' 'PRAGMA integrity_check'"), "ok");

    server = ServerProcess::start(env, {}, server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
    const json chat = get(port, "/api/chats/" + id);
    ASSERT_TRUE(chat.contains("messages")) << chat;
    EXPECT_EQ(chat["messages"].back()["role"], "assistant") << chat["messages"];
    EXPECT_EQ(chat["messages"].back()["content"], "частичный ") << chat["messages"];
    EXPECT_EQ(chat["can_resume"], true);
    // Cut, and said so: the turn is still pending and no pause holds it.
    EXPECT_EQ(chat["pending"], "вопрос");
    EXPECT_EQ(chat["resume_blocked"], false);

    // The resume goes on from the half answer: the model is given it as its own, and the chat
    // keeps one answer.
    ASSERT_TRUE(fake.reset());
    ASSERT_TRUE(fake.set_chat({fc::answer({"дальше"})}));
    SseReader resumed(port, "/api/chats/" + id + "/resume", "{}");
    ASSERT_TRUE(resumed.wait_event("done", 60s)) << resumed.body();
    const json after = get(port, "/api/chats/" + id)["messages"];
    ASSERT_EQ(after.size(), 2u) << after;
    EXPECT_EQ(after.back()["content"], "частичный дальше");
    json asked;
    for (const auto& q : fake.requests())
      if (q["path"].get<std::string>().ends_with("/chat/completions")) asked = q["json"]["messages"];
    ASSERT_GE(asked.size(), 2u) << asked;
    EXPECT_EQ(asked[asked.size() - 2], (json{{"role", "assistant"}, {"content", "частичный "}}));
    EXPECT_EQ(asked.back()["role"], "user");
    server->child().kill_tree(SIGTERM);
    EXPECT_EQ(server->wait_exit(5s), 0);
  }
}
