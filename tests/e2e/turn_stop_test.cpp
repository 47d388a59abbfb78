// How a chat turn of the real server stops, over loopback HTTP with the scripted endpoint: what
// the closing `terminal` event, the chat's two views and a resume say after each way a turn can
// end early, and a cancel that lands while a tool runs on the server.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/core/json_read.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

namespace {

using Clock = std::chrono::steady_clock;

struct TurnStop : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    env = isolated_env(t.path(), port);
    env["QYX_LLM_API_BASE"] = fake.api_base();
    env["QYX_LLM_API_KEY"] = "k";
    env["QYX_LLM_MODEL"] = "m1";
    start();
  }
  void start() {
    server = ServerProcess::start(env, {}, server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  }

  std::string new_chat() {
    auto r = http_request(port, "POST", "/api/chats", "{}", {"Content-Type: application/json"});
    auto v = qyx::core::parse_json(r.body);
    return v && v->contains("id") ? (*v)["id"].get<std::string>() : std::string();
  }
  HttpReply post(const std::string& path) { return http_request(port, "POST", path, "{}", {"Content-Type: application/json"}); }
  json get(const std::string& path) {
    auto v = qyx::core::parse_json(http_request(port, "GET", path).body);
    return v ? *v : json();
  }
  SseReader& open(const std::string& path, const json& body) {
    readers.push_back(std::make_unique<SseReader>(port, path, body.dump()));
    return *readers.back();
  }
  // The chat's meta view once its turn has left the registry.
  json idle_meta(const std::string& id) {
    const auto until = Clock::now() + 30s;
    json m = get("/api/chats/" + id + "/meta");
    while (m.value("active", true) && Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      m = get("/api/chats/" + id + "/meta");
    }
    return m;
  }

  TempDir t;
  int port = free_port();
  FakeLlm fake;
  std::map<std::string, std::string> env;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::unique_ptr<SseReader>> readers;
};

// A reply that has written some text and then waits: the turn is mid-stream for as long as a
// case needs.
json held_reply() { return fc::stream({fc::content("частичный "), fc::pause(30), fc::content("хвост"), fc::done()}); }

}  // namespace

// Every way a turn stops: the closing event's can_resume (where one is sent), the views'
// can_resume and resume_blocked, and the resume's answer agree.
TEST_F(TurnStop, TerminalViewsAndResumeAgreeForEveryStop) {
  struct Case {
    std::string name;
    std::vector<json> replies;
    std::function<void(TurnStop&, const std::string& chat, SseReader& turn)> stop;  // after the first text
    bool wait_text;
    std::optional<bool> terminal_can_resume;  // nothing: no terminal reaches the reader
    std::string reason;                       // the terminal's
    bool can_resume, paused;
    std::string answer = "дальше";  // the chat's one answer after the resume
  };
  auto cancel = [](TurnStop& s, const std::string& id, SseReader&) {
    EXPECT_EQ(s.post("/api/chats/" + id + "/cancel").body, R"({"cancelled":true,"ok":true})");
  };
  auto none = [](TurnStop&, const std::string&, SseReader&) {};
  const std::vector<Case> cases = {
      // The cut answer goes on from where it stopped.
      {"cancel", {held_reply()}, cancel, true, true, "ui", true, true, "частичный дальше"},
      {"unlock", {held_reply()},
       [](TurnStop& s, const std::string& id, SseReader&) { EXPECT_EQ(s.post("/api/chats/" + id + "/unlock").status, 200); },
       true, false, "ui", false, false},
      {"transport", {fc::stream({fc::content("частичный ")}, "close")}, none, true, true, "transport", true, false},
      // The endpoint's own deadline, answered on every attempt of the round.
      {"time limit", {fc::status(504, "deadline exceeded")}, none, false, true, "timeout", true, false},
      {"restart", {held_reply()},
       [](TurnStop& s, const std::string&, SseReader&) {
         s.server->child().kill_tree(9);
         ASSERT_TRUE(s.server->wait_exit());
         s.start();
       },
       true, std::nullopt, "", true, false},
      // A pause, then a new message whose turn fails: the pause no longer blocks the resume.
      {"send after a pause", {held_reply()},
       [](TurnStop& s, const std::string& id, SseReader& turn) {
         EXPECT_EQ(s.post("/api/chats/" + id + "/cancel").status, 200);
         ASSERT_TRUE(turn.wait_event("terminal"));
         EXPECT_TRUE(s.idle_meta(id).value("resume_blocked", false));
         ASSERT_TRUE(s.fake.set_chat({fc::stream({fc::content("второй ")}, "close")}));
         SseReader& next = s.open("/api/chats/" + id + "/send", {{"message", "ещё"}});
         ASSERT_TRUE(next.wait_event("terminal"));
         EXPECT_EQ(next.last("terminal")->data["can_resume"], true);
       },
       true, true, "ui", true, false},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string id = new_chat();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(fake.set_chat(c.replies));
    SseReader& turn = open("/api/chats/" + id + "/send", {{"message", "вопрос"}});
    if (c.wait_text) ASSERT_TRUE(turn.wait_event("text"));
    c.stop(*this, id, turn);
    if (c.terminal_can_resume) {
      ASSERT_TRUE(turn.wait_event("terminal", 60s)) << turn.body();
      EXPECT_EQ(turn.last("terminal")->data["can_resume"], *c.terminal_can_resume);
      EXPECT_EQ(turn.last("terminal")->data["reason"], c.reason);
      // The hint says what can be done now: no promise of a continue the chat does not offer.
      const std::string hint = turn.last("terminal")->data.value("hint", "");
      const bool promises = hint.find("продолжить с последнего") != std::string::npos ||
                            hint.find("можно продолжить") != std::string::npos || hint.find("«Продолжить»") != std::string::npos;
      EXPECT_EQ(promises, *c.terminal_can_resume) << hint;
    }
    const json meta = idle_meta(id);
    EXPECT_FALSE(meta["active"]);
    EXPECT_EQ(meta["can_resume"], c.can_resume);
    EXPECT_EQ(meta.value("resume_blocked", false) && c.can_resume, c.paused);
    const json view = get("/api/chats/" + id);
    EXPECT_EQ(view["can_resume"], c.can_resume);
    EXPECT_EQ(view["resume_blocked"], meta["resume_blocked"]);

    ASSERT_TRUE(fake.set_chat({fc::answer({"дальше"})}));
    if (!c.can_resume) {
      const HttpReply r = post("/api/chats/" + id + "/resume");
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "nothing to resume");
      return;
    }
    SseReader& resumed = open("/api/chats/" + id + "/resume", json::object());
    EXPECT_EQ(resumed.status(), 200);
    ASSERT_TRUE(resumed.wait_event("done", 60s)) << resumed.body();
    const json after = idle_meta(id);
    EXPECT_FALSE(after["can_resume"]);
    EXPECT_FALSE(after.value("resume_blocked", true));
    EXPECT_EQ(after["pending"], "");
    const json messages = get("/api/chats/" + id)["messages"];
    EXPECT_EQ(messages.back()["content"], c.answer);
    EXPECT_EQ(messages[messages.size() - 2]["role"], "user") << messages;
  };
  for (const auto& c : cases) check(c);
}

// The model's HTTP request waits on a slow loopback server; a cancel ends the request, the
// round and the turn at once, and the call's result says it was cancelled.
TEST_F(TurnStop, ACancelEndsAServerSideToolAtOnce) {
  const std::string slow = fake.base_url() + "/slow";
  ASSERT_TRUE(fake.set_script(
      {{"chat", {fc::stream({fc::tool(0, "call_1", "http_request", json{{"url", slow}}.dump()), fc::done()})}},
       {"routes", {{{"method", "GET"}, {"path", "/slow"}, {"delay", 30}, {"body", "late"}}}}}));
  const std::string id = new_chat();
  SseReader& turn = open("/api/chats/" + id + "/send", {{"message", "запроси"}});
  const auto until = Clock::now() + 30s;
  while (fake.hits("GET", "/slow") == 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(fake.hits("GET", "/slow"), 1) << turn.body();

  const auto cancelled_at = Clock::now();
  EXPECT_EQ(post("/api/chats/" + id + "/cancel").body, R"({"cancelled":true,"ok":true})");
  ASSERT_TRUE(turn.wait_event("terminal", 2s)) << turn.body();
  EXPECT_LT(Clock::now() - cancelled_at, 2s);
  const json t = turn.last("terminal")->data;
  EXPECT_EQ(t["reason"], "ui");
  EXPECT_EQ(t["last_tool"], "http_request");
  EXPECT_EQ(t["can_resume"], true);
  const auto result = turn.last("tool_result");
  ASSERT_TRUE(result) << turn.body();
  EXPECT_EQ(result->data["ok"], false);
  EXPECT_NE(result->data["preview"].get<std::string>().find("cancelled"), std::string::npos) << result->data;

  // The resumed turn shows the model its cancelled call.
  ASSERT_TRUE(fake.set_chat({fc::answer({"дальше"})}));
  SseReader& resumed = open("/api/chats/" + id + "/resume", json::object());
  ASSERT_TRUE(resumed.wait_event("done", 60s)) << resumed.body();
  bool seen = false;
  for (const auto& r : fake.requests()) {
    if (!r["path"].get<std::string>().ends_with("/chat/completions")) continue;
    for (const auto& m : r["json"]["messages"])
      if (m["role"] == "tool" && m.value("tool_call_id", "") == "call_1")
        seen |= m["content"].get<std::string>().find("cancelled") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}
