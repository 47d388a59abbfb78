// Whole turns over real HTTP on loopback: the turn routes on a listener of their own, the
// scripted LLM endpoint, a real chat store in a temporary data folder (read back with the
// sqlite3 program), curl -N as the stream's reader, and the scripted hub as the desktop client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/partial_replies.hpp"
#include "api/chat_queue_routes.hpp"
#include "api/chat_turn_routes.hpp"
#include "api/chat_view_routes.hpp"
#include "base/settings.hpp"
#include "common/core/json_read.hpp"
#include "common/core/plural.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_server.hpp"
#include "hub/job_registry.hpp"
#include "llm/session_stats.hpp"
#include "packs/brief_service.hpp"
#include "packs/turn_planner.hpp"
#include "runner/chat_markdown.hpp"
#include "runner/plan_services.hpp"
#include "runner/resume.hpp"
#include "runner/turn_tasks.hpp"
#include "runner/turn_wiring.hpp"
#include "runner/unsaved_answers.hpp"
#include "store/chat_ops.hpp"
#include "store/chat_search.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::ScopedEnv;
namespace fc = qyx::testing::fake_chat;

namespace {

using Ev = qyx::testing::SseEvent;
using Reader = qyx::testing::SseReader;

// A tool that runs until released or until its turn is cancelled: a quiet stretch of a turn.
class HeldExecutor : public agent::ToolExecutor {
 public:
  // Ignores the tool's name and arguments, so whichever call the model makes is held here until
  // release() or a cancel. Release gives {"ok": true}; a cancel gives the error "cancelled".
  std::optional<agent::ToolResult> dispatch_tool_call(std::string_view, std::string_view, const agent::ToolExecContext& ctx,
                                                      std::stop_token stop) override {
    std::unique_lock lk(mu_);
    // Nothing notifies cv_ when the stop token or the turn's cancel cell changes, so the wait is
    // cut into 20 ms slices and both are looked at again after each one. ctx.cancel may be null,
    // hence the test before it is used.
    while (!released_ && !stop.stop_requested() && !(ctx.cancel && ctx.cancel->cancelled()))
      cv_.wait_for(lk, 20ms);
    // Judged by released_ and not by what ended the loop: if release and cancel arrive together,
    // the call still counts as answered.
    if (!released_) return agent::ToolResult(std::unexpected(std::string("cancelled")));
    return agent::ToolResult(json{{"ok", true}});
  }
  // A release is lasting. Calls that come later find released_ set and return at once, which is
  // how a test turns this into an instant tool: it releases before it sends.
  void release() {
    {
      // The inner block drops the lock before the notify, so a woken call can take mu_ straight
      // away and does not stumble over the thread that woke it.
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The fixture of the tests below. The two bases supply the store, the listener, the scripted model
// and the readers; this class adds the held tool, three more routes and the waits. A typical test
// scripts the model, sends, waits for an event of the stream, then waits for the generation to be
// unregistered before it reads the stored chat.
class TurnHttp : public ::testing::Test, protected qyx::testing::LoopbackTurn, protected qyx::testing::TurnRoutes {
 protected:
  TurnHttp() : LoopbackTurn("", {"QYX_CHECKPOINT_SECS", "QYX_DISCONNECT_GRACE_SECS", "QYX_SUPER_MAX"}) {}
  // A failed ASSERT here leaves SetUp early and the test body is skipped, but gtest still calls
  // TearDown, so TearDown has to work on a half-built fixture.
  void SetUp() override {
    ASSERT_TRUE(ready()) << setup_error();
    point_default_model_at_fake();
    // A client without MCP tools that says so at once (an empty catalogue is asked again and again).
    hub->answer("local_mcp_catalog", json{{"loading", false}, {"servers", {{{"name", "none"}, {"enabled", true}, {"tools", json::array()}}}}});
    // What the page sends into a running turn: the queue and the injected messages.
    auto started = start_routes(store, [this](net::Router& router) {
      // The handlers capture this, so the listener must be gone before the fixture is. TearDown
      // sees to that by resetting the server. The state is built anew for each request from
      // services.
      router.put("/api/chats/{id}/queue", [this](net::Request& r) { return api::handle_put_chat_queue(app_state(), r); });
      router.post("/api/chats/{id}/inject", [this](net::Request& r) { return api::handle_inject_message(app_state(), r); });
      router.get("/api/chats/{id}/meta", [this](net::Request& r) { return api::handle_get_chat_meta(app_state(), r); });
    });
    ASSERT_TRUE(started.has_value()) << started.error();
    // The executor goes into deps after the listener has started, and a test may put another one
    // there before its first send, as ToolResultsReachTheModelEnriched does.
    deps.tools.executor = executor;
  }
  // The order matters. The held tool is released first, or a turn waiting in it would use up the
  // idle timeout; then the readers leave; then the turn threads are waited for; the listener goes
  // last. The wait is an EXPECT, so the server is reset even when a thread is stuck.
  void TearDown() override {
    executor->release();
    leave_readers();
    EXPECT_TRUE(runner::turn_tasks().wait_idle(20s)) << "turn threads left running";
    server.reset();
  }

  // An empty id means the fixture's own chat, here and in resume(). The reply is read as a stream
  // of events, and tests hold several of these references at once to watch two turns side by side.
  Reader& send(const json& body, const std::string& id = {}) {
    return open("/api/chats/" + (id.empty() ? chat_id : id) + "/send", body.dump());
  }
  Reader& resume(const std::string& id = {}) { return open("/api/chats/" + (id.empty() ? chat_id : id) + "/resume", ""); }

  // Loads the chat from the store on each call, so the result is a snapshot: a test that wants to
  // see a later change has to call it again. It dereferences the load's result, so the chat must
  // exist.
  store::Chat chat() { return *store::load_chat(*services.store, chat_id); }
  // Fills in the store and the generation registry and leaves the other fields at their defaults.
  // A route added to SetUp whose handler needs more of AppState needs it set here too.
  api::AppState app_state() const {
    api::AppState st;
    st.store = services.store;
    st.generations = services.generations;
    return st;
  }
  // For plain replies rather than streams read event by event. A GET without a body passes json(),
  // which goes out as the text null.
  qyx::testing::HttpReply request(const std::string& method, const std::string& path, const json& body) {
    return qyx::testing::http_request(server->port(), method, path, body.dump(), {"Content-Type: application/json"});
  }
  // Reads the whole log at each call. A log that does not exist yet gives an empty string, so the
  // function can be polled before the first line is written.
  std::string server_log() {
    std::ifstream in(base::resolve_data_dir() / "logs" / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits for the generation of the chat to be gone from the registry.
  bool wait_unregistered(std::chrono::milliseconds timeout = 20s) {
    // The steady clock keeps the limit true when the system's time is changed during a run.
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The registry is asked before the clock, so a generation that goes just at the deadline still
    // counts as gone. The stored chat is read after this wait because an event in the stream does
    // not by itself prove that the turn's thread has finished with the chat.
    while (services.generations->contains(chat_id))
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(10ms);
    return true;
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds timeout = 10s) {
    // The condition runs at least once, even with a zero timeout, and is asked again after the
    // last sleep. The wait can therefore overrun its limit by one 20 ms sleep and the time f
    // takes.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!f())
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(20ms);
    return true;
  }

  // A reference into the base's member, which is valid because bases are constructed before the
  // members of this class.
  const qyx::testing::TempDir& tmp = home.dir;
  // Made with the fixture, so it is there for TearDown even if SetUp stopped early. gtest builds a
  // new fixture for each test, so a release in one test does not reach the next. Ownership is
  // shared with deps.
  std::shared_ptr<HeldExecutor> executor = std::make_shared<HeldExecutor>();
};

}  // namespace

// Goes through the refusals of a send: an id with no chat, an id with a dot in it (same 404), a
// message of blanks, a regeneration in a chat that has no messages yet, and a chat that is busy.
// The document read before and after must be equal, and the model must not have been called.
TEST_F(TurnHttp, RefusalsChangeNothingAndRegisterNothing) {
  const std::string before = sql("doc");
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"nochat", R"({"message":"hi"})", 404, "chat not found"},
      {"a.b", R"({"message":"hi"})", 404, "chat not found"},
      {chat_id, R"({"message":"   "})", 400, "empty message"},
      {chat_id, R"({"message":"","regen":true})", 400, "nothing to regenerate"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/chats/" + c.id + "/send", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // Takes the chat's place in the registry by hand, so the send meets a running generation without
  // one being started. It is removed again below, since no turn stands behind it that would do so.
  rt::CancelOwner other;
  ASSERT_TRUE(services.generations->reserve(chat_id, other.cell()));
  auto busy = post("/api/chats/" + chat_id + "/send", R"({"message":"hi"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "generation already running in this chat");
  services.generations->remove(chat_id);
  EXPECT_EQ(sql("doc"), before);
  EXPECT_EQ(fake.total_hits(), 0);
}

TEST_F(TurnHttp, TwoSendsAtOnceGiveOneTurn) {
  // The half-second pause keeps the winner's turn alive while the other send arrives. Without it
  // the first could be over in time for the second to be accepted.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::pause(0.5), fc::content("ok"), fc::done()})}));
  Reader& a = send({{"message", "one"}});
  Reader& b = send({{"message", "two"}});
  std::vector<int> statuses{a.status(), b.status()};
  // Either request may win the race, so the statuses are sorted and compared as a set: one 200 and
  // one 409.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  ASSERT_TRUE(wait_unregistered());
  // One question and one answer. Had the refused send been stored as well, there would be three
  // messages.
  EXPECT_EQ(chat().messages.size(), 2u);
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(TurnHttp, AnAnswerStreamsConfigFirstAndEndsWithStatsAndDoneThenTheBodyEnds) {
  // The answer comes in two pieces, which the turn must join: 4 + 2 letters make the 6 of "chars"
  // in the done event. It counts characters, since the same text is 12 bytes in UTF-8. The third
  // usage number, 4, comes back as "hit" in the stats.
  ASSERT_TRUE(fake.set_chat({fc::answer({"Гото", "во"}, fc::usage_object(10, 2, 4, 6))}));
  // The leading blanks and the second line are there for the title, which is expected to be the
  // first line, trimmed.
  Reader& r = send({{"message", "  Первая строка\nвторая"}});
  ASSERT_TRUE(r.wait_event("done"));
  const auto done_at = std::chrono::steady_clock::now();
  // curl, with no time limit of its own, ends by itself: the body is over after done.
  EXPECT_EQ(r.wait_exit(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - done_at, 1s);
  // Compared as raw bytes and not as parsed events, so the framing of the stream (the event line,
  // the data line, the blank line between events) is held fixed too.
  EXPECT_TRUE(r.body().starts_with("event: config\ndata: {\"agent_mode\":")) << r.body();
  const auto names = r.names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[names.size() - 2], "turn_stats");
  EXPECT_EQ(names.back(), "done");
  auto stats = r.last("turn_stats");
  EXPECT_EQ(stats->data["kind"], "turn_stats");
  // The stats are told apart by "kind", both in the stream and among the stored tool events; the
  // done event carries "type".
  EXPECT_FALSE(stats->data.contains("type"));
  EXPECT_EQ(stats->data["hit"], 4);
  EXPECT_EQ(stats->data["requests"], 1);
  EXPECT_TRUE(r.body().ends_with("event: done\ndata: {\"chars\":6,\"type\":\"done\"}\n\n"));
  const auto config = r.events().front().data;
  EXPECT_EQ(config["packs"], json({"core", "mcp", "web"}));
  EXPECT_EQ(config["mcp"], json({"__none__"}));
  EXPECT_EQ(config["source"], "heuristic");

  EXPECT_FALSE(services.generations->contains(chat_id));

  const store::Chat c = chat();
  EXPECT_EQ(c.title, "Первая строка");
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[1].role, "assistant");
  EXPECT_EQ(c.messages[1].content, "Готово");
  // Read straight from the stored document by the sqlite3 program, past the loader that chat()
  // uses, so the fields are checked as they lie in the database.
  EXPECT_EQ(sql("json_extract(doc,'$.pending')"), "");
  EXPECT_EQ(sql("json_extract(doc,'$.resume_messages')"), "[]");
  EXPECT_EQ(c.tool_events.back()["kind"], "turn_stats");
  EXPECT_EQ(trace("turn_done").size(), 1u);

  // The normal end is no disconnect: the watch ends without a grace.
  EXPECT_TRUE(runner::turn_tasks().wait_idle(1500ms));
  EXPECT_TRUE(trace("disconnect_grace").empty());
}

// Once the request is out, the stored chat has all the send prepared: the plan's packs, the
// turn's count, the message as it was sent and the resume point of the turn loop.
TEST_F(TurnHttp, WhileTheAnswerStreamsTheStoredChatHoldsThePlanTheSentMessageAndTheResumePoint) {
  // Gives the chat a state, which is appended to the message on its way to the model. The sent
  // text then differs from the typed one, and the checks on content and sent_content below cannot
  // be met by the same string.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) { c.state = "x"; }));
  // The five-second pause holds the turn in the middle of its answer, which gives the test time to
  // read the chat from the store.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("начало "), fc::pause(5), fc::content("конец"), fc::done()})}));
  Reader& r = send({{"message", "git diff"}});
  ASSERT_TRUE(r.wait_event("text"));
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 1u);
  const std::string sent = requests[0]["messages"].back()["content"];
  const store::Chat mid = chat();
  // One message: the part that has been streamed so far is not yet a message of the chat.
  ASSERT_EQ(mid.messages.size(), 1u);
  EXPECT_EQ(mid.messages[0].content, "git diff");
  EXPECT_EQ(mid.messages[0].sent_content, sent);
  EXPECT_EQ(mid.pending, "git diff");
  EXPECT_EQ(json(mid.tool_packs), trace("plan").at(0)["packs"]);
  EXPECT_EQ(mid.stats["turns"], 1);
  // The resume point begins with the system prompt and ends with the message as it was sent, so a
  // resume can repeat the request without planning it again.
  ASSERT_FALSE(mid.resume_messages.empty());
  EXPECT_EQ(mid.resume_messages.front()["role"], "system");
  EXPECT_EQ(mid.resume_messages.back()["content"], sent);

  // Ends the turn now instead of waiting out the rest of the scripted pause.
  ASSERT_EQ(post("/api/chats/" + chat_id + "/cancel").status, 200);
  ASSERT_TRUE(r.wait_event("terminal"));
  ASSERT_TRUE(wait_unregistered());
}

TEST_F(TurnHttp, ReasoningIsStoredBeforeTheAnswerAndRegenerationDropsWhatFollowed) {
  // The anchor of 10 lies beyond the three messages. The regeneration keeps the question with its
  // image, drops the two messages after it and must bring the anchor back to 0, since it would
  // point at nothing. The title with its trailing blank must come through untouched.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) {
    c.title = "Новый чат ";
    c.messages = {{"user", "вопрос", "t", {"data:image/png;base64,AA"}, {}},
                  {"assistant", "старый", "t", {}, {}},
                  {"reasoning", "r", "t", {}, {}}};
    c.history_anchor = 10;
  }));
  ASSERT_TRUE(fake.set_chat({fc::reasoning_then_answer("думаю", "новый")}));
  // An empty message is accepted here because regen is set and the chat has a user message to
  // answer; RefusalsChangeNothingAndRegisterNothing shows the same body refused in an empty chat.
  Reader& r = send({{"message", ""}, {"regen", true}});
  ASSERT_TRUE(r.wait_event("done"));
  ASSERT_TRUE(wait_unregistered());
  const store::Chat c = chat();
  EXPECT_EQ(c.title, "Новый чат ");
  EXPECT_EQ(c.history_anchor, 0u);
  // The question, the new reasoning, the new answer. The old answer and the old reasoning would
  // make five.
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_EQ(c.messages[0].images.size(), 1u);
  EXPECT_EQ(c.messages[1].role, "reasoning");
  EXPECT_EQ(c.messages[2].content, "новый");
}

TEST_F(TurnHttp, WiringOffersTheToolListAndMeasuresTheContext) {
  // The scripted endpoint reports a context of 9000 on /props, and that number must turn up both
  // in the chat's stats and in the session's totals.
  ASSERT_TRUE(fake.set_script({{"routes", {{{"method", "GET"}, {"path", "/props"}, {"json", {{"n_ctx", 9000}}}}}},
                               {"chat", {fc::answer({"ok"})}}}));
  const auto project = tmp / "proj";
  std::filesystem::create_directories(project);
  // The tool list and the retrieval block checked below are expected for a chat that has a
  // project, so the folder must exist and be set before the send.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [&](store::Chat& c) { c.project_path = project.string(); }));
  Reader& r = send({{"message", "расскажи подробно, как устроен модуль загрузки конфигурации"}});
  ASSERT_TRUE(r.wait_event("done"));
  ASSERT_TRUE(wait_unregistered());
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  bool offered = false;
  for (const auto& t : b[0]["tools"]) offered |= t["function"]["name"] == "read_file";
  EXPECT_TRUE(offered) << b[0]["tools"].dump();
  EXPECT_EQ(b[0]["reasoning_effort"], "low");
  const std::string user = b[0]["messages"].back()["content"];
  EXPECT_NE(user.find("AUTO_RETRIEVAL"), std::string::npos) << user;

  const json stats = chat().stats;
  EXPECT_EQ(stats["ctx_limit"], 9000);
  EXPECT_EQ(stats["ctx_tokenizer"], "deepseek_v4_tokenizer.json");
  EXPECT_GT(stats["ctx_system"].get<std::uint64_t>(), 100u);
  EXPECT_GT(stats["ctx_tools"].get<std::uint64_t>(), 0u);
  // The parts must add up: system prompt, tools and messages together are the used context. A part
  // that is counted but left out of the total, or counted twice, breaks this.
  EXPECT_EQ(stats["ctx_used"].get<std::uint64_t>(),
            stats["ctx_system"].get<std::uint64_t>() + stats["ctx_tools"].get<std::uint64_t>() +
                stats["ctx_messages"].get<std::uint64_t>());
  EXPECT_EQ(stats["turns"], 1);
  const llm::Totals totals = llm::session_totals();
  EXPECT_EQ(totals.ctx_limit, 9000u);
  EXPECT_EQ(totals.ctx_used, stats["ctx_used"].get<std::uint64_t>());
}

TEST_F(TurnHttp, TheAutomaticProjectMapComesFromTheProjectsRealIndex) {
  ASSERT_TRUE(fake.set_script({{"chat", {fc::answer({"ok"})}}}));
  const auto project = tmp / "mapped";
  std::filesystem::create_directories(project / "src");
  // Two code files with three symbols between them: load_config and Settings here, main in app.py.
  // The map's line below says 2 files, 3 symbols and 5 nodes, which is 2 + 3. The README is the
  // third file on disk and is not among the files counted.
  std::ofstream(project / "src/loader.py") << "def load_config():\n    pass\n\nclass Settings:\n    pass\n";
  std::ofstream(project / "src/app.py") << "from loader import load_config\n\ndef main():\n    pass\n";
  std::ofstream(project / "README.md") << "# mapped\n";
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [&](store::Chat& c) { c.project_path = project.string(); }));
  // Names load_config in the message, and the file that defines it must then appear in the map
  // with a score.
  Reader& r = send({{"message", "расскажи подробно, как устроен модуль загрузки конфигурации load_config"}});
  ASSERT_TRUE(r.wait_event("done"));
  ASSERT_TRUE(wait_unregistered());
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  const std::string user = b[0]["messages"].back()["content"];
  // The index was built for the turn, and its map counted both code files and their symbols.
  EXPECT_TRUE(std::filesystem::exists(project / ".qyx/aoci.json"));
  EXPECT_NE(user.find("MAP: 2 файла, 3 символа, 5 узлов"), std::string::npos) << user;
  EXPECT_NE(user.find("- src/loader.py (score"), std::string::npos) << user;
}

TEST_F(TurnHttp, TemperatureFollowsTheChatUnlessTheProfileLocksIt) {
  ASSERT_TRUE(fake.set_chat({fc::answer({"ok"})}));
  // The chat asks for 0.5 and for high effort. The temperature is followed, while the request
  // still carries the effort "low" in all three cases below.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) {
    c.temperature = 0.5;
    c.reasoning_effort = "high";
  }));
  // Writes a profile file with one active profile whose temperature is locked at t. The server is
  // not restarted between the cases, so each send has to pick up the file as it stands.
  auto profile = [&](double t) {
    const json p{{"profiles",
                  {{{"name", "p"}, {"apiBase", fake.api_base()}, {"model", "m1"}, {"apiKey", "k"}, {"temperature", t},
                    {"temperatureLocked", true}}}},
                 {"active", "p"}};
    qyx::testing::write_text(base::resolve_data_dir() / "llm_profiles.json", p.dump());
  };
  // A locked temperature above 0 leaves the endpoint settings' own (0.6 here).
  const std::pair<std::optional<double>, double> cases[] = {{std::nullopt, 0.5}, {0.7, 0.6}, {0.0, 0.5}};
  for (const auto& [locked, expect] : cases) {
    if (locked) profile(*locked);
    Reader& r = send({{"message", "q"}});
    ASSERT_TRUE(r.wait_event("done"));
    ASSERT_TRUE(wait_unregistered());
    r.leave();
    // The scripted endpoint keeps the requests of the earlier cases, so the last one is the one
    // this case made.
    const json body = bodies().back();
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), expect) << (locked ? *locked : -1);
    EXPECT_EQ(body["reasoning_effort"], "low");
  }
}

TEST_F(TurnHttp, SuperModeContinuesUntilTheLimitAndFoldsEachRoundOnce) {
  ScopedEnv limit("QYX_SUPER_MAX", "2");
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) { c.super_mode = true; }));
  // Released before the send, so the tool round of the first turn passes without a wait.
  executor->release();
  // Two replies serve four requests: the tool call, then "шаг", which is repeated for both
  // continuations. With the limit at 2, the turn stops there although the model never says it is
  // finished.
  ASSERT_TRUE(fake.set_chat({fc::tool_calls(1), fc::answer({"шаг"})}));
  Reader& r = send({{"message", "делай"}});
  ASSERT_TRUE(r.wait_event("done"));
  ASSERT_TRUE(wait_unregistered());
  EXPECT_EQ(bodies().size(), 4u);  // a tool round and its answer, then two continuations
  // The two continuations are joined into one stream: a separator before each, but a single
  // turn_stats and a single done at the end.
  int separators = 0, stats = 0, done = 0;
  for (const auto& e : r.events()) {
    separators += e.name == "text" && e.data["content"] == "\n\n---\n\n";
    stats += e.name == "turn_stats";
    done += e.name == "done";
  }
  EXPECT_EQ(separators, 2);
  EXPECT_EQ(stats, 1);
  EXPECT_EQ(done, 1);
  const store::Chat c = chat();
  int continues = 0, calls = 0;
  for (const auto& m : c.messages) continues += m.content == runner::kContinuePrompt;
  // The tool ran in the first round. If a continuation stored the earlier rounds again, the call
  // would be counted more than once.
  for (const auto& e : c.tool_events) calls += e["kind"] == "call";
  EXPECT_EQ(continues, 2);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(server_log().find("super: chat=" + chat_id + " turn=2/2"), std::string::npos);
}

TEST_F(TurnHttp, SuperModeLimitSettings) {
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) { c.super_mode = true; }));
  struct Case {
    const char* value;
    const char* answer;
    std::size_t requests;
  } cases[] = {{"0", "a", 1}, {"+0", "a", 1}, {"5", "готово, SUPER_DONE, конец", 1}, {"abc", "a", 26}};
  for (const auto& c : cases) {
    ScopedEnv limit("QYX_SUPER_MAX", c.value);
    ASSERT_TRUE(fake.set_chat({fc::answer({c.answer})}));
    // The number of requests is checked for each case by itself, so those of the case before must
    // be cleared from the record.
    ASSERT_TRUE(fake.reset());
    Reader& r = send({{"message", "go"}});
    // The last case goes through 26 rounds, hence a limit longer than the usual one.
    ASSERT_TRUE(r.wait_event("done", 60s)) << c.value;
    ASSERT_TRUE(wait_unregistered());
    r.leave();
    EXPECT_EQ(bodies().size(), c.requests) << c.value;
  }
}

TEST_F(TurnHttp, ClosedPortEndsWithTerminalAndKeepsTheTurnResumable) {
  // A port that nothing listens on, so the connection is refused at once and the turn fails in
  // transport, not by a timeout.
  const int closed = qyx::testing::free_port();
  ScopedEnv dead("QYX_LLM_API_BASE", ("http://127.0.0.1:" + std::to_string(closed) + "/v1").c_str());
  Reader& r = send({{"message", "q"}});
  ASSERT_TRUE(r.wait_event("terminal"));
  const auto terminal_at = std::chrono::steady_clock::now();
  EXPECT_EQ(r.wait_exit(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - terminal_at, 1s);
  const auto names = r.names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "turn_stats");
  json t = r.last("terminal")->data;
  EXPECT_FALSE(t["error"].get<std::string>().empty());
  // The error's text depends on the system and is only checked to be non-empty. With it taken out,
  // the rest can be compared whole: nlohmann's json keeps its keys sorted, so the dump is the same
  // each time.
  t.erase("error");
  EXPECT_EQ(t.dump(), R"({"can_resume":true,"code":"transport","hint":"Транспорт/LLM/портал недоступен. После )"
                      R"(восстановления нажмите «Продолжить» — ход продолжится.","last_step":0,"last_tool":"none",)"
                      R"("reason":"transport","retryable":true,"type":"terminal"})");
  ASSERT_TRUE(wait_unregistered());
  r.leave();
  store::Chat c = chat();
  // After this failure the pending text is empty, so the message list is what keeps the turn
  // resumable. That differs from a cancel, which leaves both in place.
  EXPECT_EQ(c.pending, "");
  ASSERT_FALSE(c.resume_messages.empty());
  EXPECT_EQ(c.resume_messages.front()["role"], "system");  // the turn loop's in-flight list
  EXPECT_EQ(c.tool_events.back()["kind"], "turn_stats");
  EXPECT_EQ(trace("turn_error").size(), 1u);
  EXPECT_NE(server_log().find("agent error chat=" + chat_id + ": "), std::string::npos);

  // A resume against the closed port fails the same way and stores nothing.
  Reader& again = resume();
  ASSERT_TRUE(again.wait_event("terminal"));
  ASSERT_TRUE(wait_unregistered());
  // The failed resume must leave the saved list exactly as it was, or the retries would pile up in
  // it.
  EXPECT_EQ(chat().resume_messages, c.resume_messages);

  // Once the endpoint is back, the resume completes from the saved list.
  ScopedEnv alive("QYX_LLM_API_BASE", fake.api_base().c_str());
  ASSERT_TRUE(fake.set_chat({fc::answer({"дальше"})}));
  Reader& ok = resume();
  ASSERT_TRUE(ok.wait_event("done"));
  ASSERT_TRUE(wait_unregistered());
  // A resumed turn opens with text: no config event, since the plan of the first send is still in
  // force, and no turn_stats at its end.
  EXPECT_EQ(ok.names().front(), "text");
  for (const auto& n : ok.names()) EXPECT_NE(n, "turn_stats");
  c = chat();
  EXPECT_EQ(c.messages.back().content, "дальше");
  EXPECT_EQ(c.pending, "");
  EXPECT_TRUE(c.resume_messages.empty());
}

TEST_F(TurnHttp, ResumeRefusalsAndThePendingTextItFills) {
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) {
    // The last message is an answer, so there is no question left open and the resume is refused
    // with 400.
    c.messages = {{"user", "a", "t", {}, {}}, {"assistant", "ok", "t", {}, {}}};
  }));
  EXPECT_EQ(post("/api/chats/nochat/resume").status, 404);
  auto nothing = post("/api/chats/" + chat_id + "/resume");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.body, "nothing to resume");
  rt::CancelOwner other;
  ASSERT_TRUE(services.generations->reserve(chat_id, other.cell()));
  EXPECT_EQ(post("/api/chats/" + chat_id + "/resume").status, 409);
  services.generations->remove(chat_id);

  // Two questions in a row with no answer. The resume joins them into one pending text, "b" and
  // "c" with a separator between them. The "a" stays out because the "ok" has answered it.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) {
    c.messages.push_back({"user", "b", "t", {}, {}});
    c.messages.push_back({"user", "c", "t", {}, {}});
  }));
  // The pause leaves a window in which the pending text can be seen in the store; at the end of
  // the turn it is cleared.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::pause(0.8), fc::content("x"), fc::done()})}));
  Reader& r = resume();
  ASSERT_EQ(r.status(), 200);
  EXPECT_TRUE(eventually([&] { return chat().pending == "b\n\n---\n\nc"; }));
  ASSERT_TRUE(r.wait_event("done"));
  EXPECT_EQ(r.names(), (std::vector<std::string>{"text", "done"}));
}

TEST_F(TurnHttp, CancelMidStreamKeepsTheStreamedTextAndTheTurnCanBeContinued) {
  // The pause lies between the two pieces, so the cancel falls after the first has reached the
  // reader and before the second is sent.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("частичный "), fc::pause(5), fc::content("хвост"), fc::done()})}));
  Reader& r = send({{"message", "q"}});
  ASSERT_TRUE(r.wait_event("text"));
  auto c = post("/api/chats/" + chat_id + "/cancel");
  EXPECT_EQ(c.body, R"({"cancelled":true,"ok":true})");
  ASSERT_TRUE(r.wait_event("terminal"));
  const json t = r.last("terminal")->data;
  EXPECT_EQ(t["reason"], "ui");
  EXPECT_EQ(t["code"], "ui_stop");
  EXPECT_EQ(t["error"], "cancelled");
  EXPECT_EQ(t["retryable"], false);
  const auto names = r.names();
  EXPECT_EQ(names[names.size() - 2], "turn_stats");
  ASSERT_TRUE(wait_unregistered());
  const store::Chat after = chat();
  EXPECT_EQ(after.messages.back().role, "assistant");
  EXPECT_EQ(after.messages.back().content, "частичный ");
  // The block is set by the user's stop, yet can_resume is true above: an explicit resume is still
  // accepted, as the second half of this test shows, and lifts the block once the answer is
  // complete.
  EXPECT_TRUE(after.resume_blocked);
  // The desktop client is told of the stop as well, with an empty argument object. The cancel of
  // an idle chat further down adds a second such call.
  ASSERT_TRUE(hub->wait_count("local_cancel", 1, 5s));
  EXPECT_EQ(hub->jobs().back().args, json::object());
  EXPECT_EQ(trace("turn_cancelled").size(), 1u);

  EXPECT_EQ(after.pending, "q");
  EXPECT_FALSE(after.resume_messages.empty());
  EXPECT_EQ(t["can_resume"], true);

  // Idle: nothing to signal, the client is told, and the paused turn can still be continued:
  // from the answer so far, which the model is given as its own with the ask to go on. Cut again
  // and continued again, the chat still holds one answer, and no request repeats a part of it.
  auto idle = post("/api/chats/" + chat_id + "/cancel");
  EXPECT_EQ(idle.body, R"({"cancelled":false,"ok":true})");
  ASSERT_TRUE(hub->wait_count("local_cancel", 2, 5s));
  // Clears the record, so the requests gathered at the end are those of the two resumes.
  ASSERT_TRUE(fake.reset());
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("вторая "), fc::pause(5), fc::content("хвост"), fc::done()}),
                             fc::answer({"конец"})}));
  Reader& more = resume();
  ASSERT_TRUE(more.wait_event("text"));
  // The resume first replays the text saved so far, so a reader that joins now can show the answer
  // from its beginning.
  EXPECT_EQ(more.events().front().name, "text");
  EXPECT_EQ(more.events().front().data["content"], "частичный ");
  // The first text event is the replay. The cancel has to wait for the second, which brings new
  // text, or the stored answer would not have grown.
  ASSERT_TRUE(eventually([&] { return std::ranges::count(more.names(), std::string("text")) >= 2; }));
  post("/api/chats/" + chat_id + "/cancel");
  ASSERT_TRUE(more.wait_event("terminal"));
  ASSERT_TRUE(wait_unregistered());
  EXPECT_EQ(chat().messages.back().content, "частичный вторая ");
  Reader& last = resume();
  ASSERT_TRUE(last.wait_event("done"));
  ASSERT_TRUE(wait_unregistered());
  std::vector<json> requests;
  // The scripted endpoint records requests on other paths too, so the chat completions are picked
  // out by their path.
  for (const auto& q : fake.requests())
    if (q["path"].get<std::string>().ends_with("/chat/completions")) requests.push_back(q);
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> tails;
  for (const auto& q : requests) {
    const json& m = q["json"]["messages"];
    // Guards the size - 3 below, which would wrap around for a shorter list.
    ASSERT_GE(m.size(), 3u);
    // The tail of each request is the question, the cut answer as the assistant's own words, and
    // the ask to go on. The cut answer is carried whole in one message: first the first piece,
    // then both pieces.
    EXPECT_EQ(m[m.size() - 3]["role"], "user");
    EXPECT_EQ(m[m.size() - 2]["role"], "assistant");
    EXPECT_EQ(m.back()["role"], "user");
    EXPECT_EQ(m.back()["content"], runner::kContinueCutAnswer);
    tails.push_back(m[m.size() - 2]["content"]);
  }
  EXPECT_EQ(tails, (std::vector<std::string>{"частичный ", "частичный вторая "}));
  // Counts the whole answer, not just what the last resume added: 9 + 1 + 6 + 1 + 5 = 22
  // characters, where the last piece alone would be 5.
  EXPECT_EQ(last.last("done")->data["chars"], core::utf8_length("частичный вторая конец"));
  EXPECT_EQ(trace("turn_resume").size(), 2u);
  const store::Chat done = chat();
  // Two cuts and two resumes must still leave one question and one answer. The pieces are merged
  // into the stored answer and not added as messages of their own.
  ASSERT_EQ(done.messages.size(), 2u);
  EXPECT_EQ(done.messages.back().role, "assistant");
  EXPECT_EQ(done.messages.back().content, "частичный вторая конец");
  EXPECT_FALSE(done.resume_blocked);
  EXPECT_EQ(done.pending, "");
  EXPECT_TRUE(done.resume_messages.empty());
}

// A pause during a resumed turn keeps it resumable too, with the text it had streamed.
TEST_F(TurnHttp, CancelOfAResumedTurnKeepsItResumable) {
  // The chat has a question and its pending text but no saved message list, so this resume starts
  // from the pending text. Once it is cancelled, a list must be there for the next one.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) {
    c.messages = {{"user", "q", "t", {}, {}}};
    c.pending = "q";
  }));
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("снова "), fc::pause(5), fc::content("хвост"), fc::done()})}));
  Reader& r = resume();
  ASSERT_TRUE(r.wait_event("text"));
  post("/api/chats/" + chat_id + "/cancel");
  ASSERT_TRUE(r.wait_event("terminal"));
  EXPECT_EQ(r.last("terminal")->data["can_resume"], true);
  ASSERT_TRUE(wait_unregistered());
  const store::Chat after = chat();
  EXPECT_EQ(after.messages.back().content, "снова ");
  EXPECT_EQ(after.pending, "q");
  EXPECT_FALSE(after.resume_messages.empty());
  EXPECT_TRUE(runner::resume_has_work(after));
}

// The server's wiring enriches a tool result: the model's next request carries the digest under
// "enrich" of the tool message.
TEST_F(TurnHttp, ToolResultsReachTheModelEnriched) {
  // Answers at once with the result of a command that printed two lines, in place of the held
  // tool. The digest is made from this result, so its "2 строки" are the lines a and b.
  class CommandExecutor : public agent::ToolExecutor {
   public:
    std::optional<agent::ToolResult> dispatch_tool_call(std::string_view, std::string_view, const agent::ToolExecContext&,
                                                        std::stop_token) override {
      return agent::ToolResult(json{{"code", 0}, {"stderr", ""}, {"stdout", "a\nb\n"}});
    }
  };
  ScopedEnv mode("QYX_ENRICH", nullptr);
  deps.tools.executor = std::make_shared<CommandExecutor>();
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_r", "run_command", "{\"cmd\":\"ls\"}"), fc::done()}),
                             fc::answer({"ok"})}));
  Reader& r = send({{"message", "запусти"}});
  ASSERT_TRUE(r.wait_event("done"));
  const auto b = bodies();
  // The first request brings the tool call, the second carries its result as the last message.
  // That is the one the digest must be in.
  ASSERT_EQ(b.size(), 2u);
  const json& last = b[1]["messages"].back();
  ASSERT_EQ(last["role"], "tool");
  // The content of a tool message is itself JSON held in a string, so it is parsed once more
  // before "enrich" can be read.
  auto content = core::parse_json(last["content"].get<std::string>());
  ASSERT_TRUE(content) << last.dump();
  EXPECT_EQ((*content)["enrich"], "Инсайды:\ncommand ok; stdout=2 строки");
  ASSERT_TRUE(wait_unregistered());
}

TEST_F(TurnHttp, UnlockFreesTheChatAtOnceAndTheOldTurnNoLongerWritesIt) {
  // The new turn's pause of 3 seconds is longer than the 1.5 of the old one, so the new turn is
  // still running when the old one's end is checked.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("старый"), fc::pause(1.5), fc::content("!"), fc::done()}),
                             fc::stream({fc::pause(3), fc::content("новый"), fc::done()})}));
  Reader& old_turn = send({{"message", "первый"}});
  ASSERT_TRUE(old_turn.wait_event("text"));
  auto u = post("/api/chats/" + chat_id + "/unlock");
  EXPECT_EQ(u.body, json({{"chat", chat_id}, {"ok", true}}).dump());
  // An ordinary send would get 409 while the old turn is still winding down. After the unlock the
  // place is free at once.
  Reader& next = send({{"message", "второй"}});
  EXPECT_EQ(next.status(), 200);
  ASSERT_TRUE(old_turn.wait_event("terminal"));
  // The old task has ended; the new turn's entry and message are still there.
  EXPECT_TRUE(services.generations->contains(chat_id));
  // The old turn ends while the new one is running. If it still wrote the chat or removed the
  // registry entry by the chat's id alone, the new message or the new entry would be lost here.
  EXPECT_EQ(chat().messages.back().content, "второй");
  EXPECT_EQ(trace("chat_unlock").size(), 1u);
  EXPECT_TRUE(eventually([&] { return chat().pending.empty(); }, 3s));
  // The new message lifted the unlock's block.
  EXPECT_FALSE(chat().resume_blocked);
  ASSERT_TRUE(next.wait_event("done"));
}

// After an unlock each generation keeps only its own interrupted answer.
TEST_F(TurnHttp, InterruptedAnswersStayWithTheirGeneration) {
  // Both streams pause for 20 seconds, so neither turn can finish by itself: the first is cut by
  // the unlock and the second by the cancel.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("старый"), fc::pause(20), fc::done()}),
                             fc::stream({fc::content("новый"), fc::pause(20), fc::done()})}));
  Reader& old_turn = send({{"message", "первый"}});
  ASSERT_TRUE(old_turn.wait_event("text"));
  ASSERT_EQ(post("/api/chats/" + chat_id + "/unlock").status, 200);
  ASSERT_TRUE(old_turn.wait_event("terminal"));
  Reader& next = send({{"message", "второй"}});
  ASSERT_TRUE(next.wait_event("text"));
  ASSERT_EQ(post("/api/chats/" + chat_id + "/cancel").status, 200);
  ASSERT_TRUE(next.wait_event("terminal"));
  ASSERT_TRUE(wait_unregistered());
  const store::Chat c = chat();
  // The two cuts differ. The text of the unlocked turn is dropped, the text of the cancelled one
  // is stored, and stored once.
  int old_answers = 0, new_answers = 0;
  for (const auto& m : c.messages) {
    old_answers += m.content == "старый";
    new_answers += m.role == "assistant" && m.content == "новый";
  }
  EXPECT_EQ(old_answers, 0);
  EXPECT_EQ(new_answers, 1);
  // Removing the entry gives nothing back, so no partial reply is left behind that a later turn of
  // this chat could take for its own.
  EXPECT_EQ(agent::remove_chat_registry_entry(chat_id, nullptr), std::nullopt);
}

TEST_F(TurnHttp, AFailingStoreAnswers500WithItsError) {
  const auto db = (base::resolve_data_dir() / "chats.sqlite3").string();
  // A trigger in the database itself makes each UPDATE of the chats table fail, so the error takes
  // the real way up through the store to the reply.
  ASSERT_EQ(std::system(("sqlite3 '" + db +
                         "' \"CREATE TRIGGER no_write BEFORE UPDATE ON chats BEGIN SELECT RAISE(ABORT, 'disk full'); END;\"")
                            .c_str()),
            0);
  for (const char* route : {"cancel", "unlock"}) {
    auto r = post("/api/chats/" + chat_id + "/" + route);
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  auto s = post("/api/chats/" + chat_id + "/send", R"({"message":"q"})");
  EXPECT_EQ(s.status, 500);
  // The send has failed before a turn was running, so it must not leave the chat registered. A
  // left-over entry would answer the next send with 409.
  EXPECT_FALSE(services.generations->contains(chat_id));
}

TEST_F(TurnHttp, AReaderLeavingMidTurnIsGivenGraceAndTheTurnFinishes) {
  // The two quiet seconds are where the reader's absence has to be noticed: the server sends no
  // text then, so no failed write can tell it.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("a"), fc::pause(2), fc::content("b"), fc::done()})}));
  Reader& r = send({{"message", "q"}});
  ASSERT_TRUE(r.wait_event("text"));
  r.leave();
  // Noticed during the quiet stretch, within a second.
  EXPECT_TRUE(eventually([&] { return !trace("disconnect_grace").empty(); }, 1s));
  // With no setting given, the grace is 86400 seconds, a whole day. The turn outlives its reader
  // in practice, and the complete answer "ab" is stored.
  EXPECT_EQ(trace("disconnect_grace")[0]["seconds"], 86400);
  ASSERT_TRUE(wait_unregistered());
  EXPECT_EQ(chat().messages.back().content, "ab");
}

TEST_F(TurnHttp, AReaderGoneMidTurnIsCancelledOnceTheGraceHasPassed) {
  ScopedEnv grace("QYX_DISCONNECT_GRACE_SECS", "1");
  // The tool is held, so the turn cannot end by itself and the end of the grace is what stops it.
  ASSERT_TRUE(fake.set_chat({fc::tool_calls(1), fc::answer({"x"})}));
  Reader& r = send({{"message", "q"}});
  ASSERT_TRUE(r.wait_event("tool_call"));
  const auto left = std::chrono::steady_clock::now();
  r.leave();
  EXPECT_TRUE(eventually([&] { return !trace("disconnect_grace").empty(); }, 5s));
  EXPECT_EQ(trace("disconnect_grace")[0]["seconds"], 1);
  ASSERT_TRUE(wait_unregistered());
  // The lower bound is the point: the turn must not be cancelled before its second of grace is
  // over. Measured from before the reader leaves, the time can only come out longer.
  EXPECT_GE(std::chrono::steady_clock::now() - left, 1s);
  EXPECT_EQ(trace("turn_cancelled").size(), 1u);
}

// While a turn runs its generation is its only thread of the turn machinery (the watch of its
// reader costs none), and once it has ended and its reader has gone the process is back to the
// threads it had after an earlier turn (the listener's idle threads go within their idle time).
TEST_F(TurnHttp, ATurnRunsOnOneThreadAndLeavesNoneBehind) {
  ScopedEnv no_checkpoints("QYX_CHECKPOINT_SECS", "0");
  // On Linux /proc/self/task has one entry for each thread of the process, so this counts the
  // threads of the test program, in which the server runs too.
  auto task_count = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // A first turn goes ahead of the count, so threads that are started once and then kept are
  // already part of the baseline.
  ASSERT_TRUE(fake.set_chat({fc::answer({"x"})}));
  ASSERT_TRUE(send({{"message", "q"}}).wait_event("done"));
  ASSERT_TRUE(runner::turn_tasks().wait_idle(10s));
  const std::size_t before = task_count();

  ASSERT_TRUE(fake.set_chat({fc::tool_calls(1), fc::answer({"y"})}));
  Reader& r = send({{"message", "q2"}});
  ASSERT_TRUE(r.wait_event("tool_call"));
  // Read while the tool is held, so the turn is certainly in progress.
  EXPECT_EQ(runner::turn_tasks().running(), 1u);
  executor->release();
  ASSERT_TRUE(r.wait_event("done"));
  ASSERT_TRUE(runner::turn_tasks().wait_idle(10s));
  // At most as many as before, not exactly as many: idle listener threads from the baseline may
  // have gone in the meantime. They go in their own time, hence the long limit.
  EXPECT_TRUE(eventually([&] { return task_count() <= before; }, 30s)) << task_count() << " threads, " << before << " before";
  EXPECT_TRUE(trace("disconnect_grace").empty());
}

TEST_F(TurnHttp, NoGraceCancelsAndGivesUpTheChatsRunningJobs) {
  ScopedEnv zero("QYX_DISCONNECT_GRACE_SECS", "0");
  auto& jobs = hub::job_registry();
  // Puts a job record into the registry without running a command. The id is copied out first,
  // because the record is moved into the registry.
  auto job = [&](std::string owner, bool finished) {
    hub::JobRecord r;
    r.id = hub::new_job_id();
    r.owner = std::move(owner);
    r.tool = "local_exec";
    r.done = finished;
    if (finished) r.status = "done";
    const std::string id = r.id;
    jobs.insert(std::move(r));
    return id;
  };
  // Two running jobs of this chat, which must be given up, and two that must be left alone: one
  // that belongs to another chat and one that had already finished.
  const std::string mine1 = job(chat_id, false), mine2 = job(chat_id, false), other = job("otherchat", false),
                    finished = job(chat_id, true);
  ASSERT_TRUE(fake.set_chat({fc::tool_calls(1), fc::answer({"x"})}));
  Reader& r = send({{"message", "q"}});
  ASSERT_TRUE(r.wait_event("tool_call"));
  r.leave();
  ASSERT_TRUE(wait_unregistered());
  EXPECT_EQ(trace("turn_cancelled").size(), 1u);
  // With the grace at 0 the turn is cancelled directly and no grace is announced.
  EXPECT_TRUE(trace("disconnect_grace").empty());
  for (const auto& id : {mine1, mine2}) {
    EXPECT_EQ(jobs.get(id)->status, "orphaned");
    EXPECT_EQ(jobs.get(id)->error, "client disconnected");
    // The job is asked to stop, and a result that still arrives is refused, so "orphaned" stays
    // its final status.
    EXPECT_TRUE(jobs.get(id)->task.stop_requested());
    EXPECT_FALSE(jobs.update_job(id, "done", "late", ""));
  }
  EXPECT_EQ(jobs.get(other)->status, "running");
  EXPECT_EQ(jobs.get(finished)->status, "done");
  EXPECT_TRUE(eventually([&] { return hub->count("local_cancel") >= 1; }));
  EXPECT_TRUE(eventually([&] {
    // The 2 stands for the two running jobs. Neither the finished one nor the other chat's is
    // counted.
    return server_log().find("orphaned 2 job(s) after client disconnect chat=" + chat_id) != std::string::npos;
  }));
}

TEST_F(TurnHttp, SimpleGreetingIsPlannedWithoutClientOrPlanner) {
  // The address is expected word for word in the system prompt below.
  ScopedEnv api("QYX_API_URL", "http://127.0.0.1:5555");
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) { c.state = "x"; }));
  ASSERT_TRUE(fake.set_chat({fc::answer({"Привет!"})}));
  Reader& r = send({{"message", "привет"}});
  ASSERT_TRUE(r.wait_event("done"));
  const json config = r.events().front().data;
  EXPECT_EQ(config["agent_mode"], "simple");
  EXPECT_EQ(config["source"], "heuristic");
  EXPECT_EQ(config["skills"], json::array());
  EXPECT_EQ(config["skill"], nullptr);
  ASSERT_EQ(trace("agent_mode").size(), 1u);
  EXPECT_EQ(trace("agent_mode")[0]["mode"], "simple");
  const json cat = trace("mcp_catalog").at(0);
  // The zeros come with no question to the desktop client: the count of local_mcp_catalog calls is
  // 0, although SetUp has an answer ready for it.
  EXPECT_EQ(cat["enabled"], 0);
  EXPECT_EQ(cat["loading"], false);
  EXPECT_EQ(cat["servers"], 0);
  EXPECT_EQ(cat["tools"], 0);
  EXPECT_EQ(hub->count("local_mcp_catalog"), 0u);
  EXPECT_EQ(trace("plan").at(0)["packs"], json({"core", "mcp", "web"}));
  // The one message is the greeting itself, which is stored before the turn starts.
  EXPECT_EQ(trace("turn_start").at(0)["history_messages"], 1);

  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 1u);
  const json& messages = requests[0]["messages"];
  const std::string system = messages[0]["content"];
  EXPECT_TRUE(system.starts_with("Ты — Vandrel, работаешь на Linux. Отвечай по-русски, кратко и по делу.\n"));
  EXPECT_NE(system.find("\nСЕРВЕРНЫЙ API: http://127.0.0.1:5555. Не угадывай порты и не сканируй localhost; используй этот "
                        "адрес и специализированные tools.\n\n## SIMPLE MODE\n"),
            std::string::npos);
  const std::string last_user = messages.back()["content"];
  EXPECT_TRUE(last_user.starts_with("привет"));
  // The chat's state goes at the end of the user's message and not into the system prompt. The
  // stored sent_content must be this same text, state included.
  EXPECT_TRUE(last_user.ends_with("\n\n## СОСТОЯНИЕ ЧАТА\nx")) << last_user;
  EXPECT_EQ(chat().messages[0].sent_content, last_user);
}

TEST_F(TurnHttp, FakeModelIsPlannedHeuristically) {
  ScopedEnv model_fake("QYX_LLM_MODEL", "fake");
  // Auto-tune is on, and still the plan comes from the heuristic, because the model is named
  // "fake". The words of the message bring in the code and git packs on top of the core, mcp and
  // web of a plain question.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) { c.auto_tune = true; }));
  ASSERT_TRUE(fake.set_chat({fc::answer({"ok"})}));
  Reader& r = send({{"message", "git diff"}});
  ASSERT_TRUE(r.wait_event("done"));
  const json config = r.events().front().data;
  EXPECT_EQ(config["source"], "heuristic");
  EXPECT_EQ(config["packs"], json({"core", "code", "git", "mcp", "web"}));
  EXPECT_EQ(config["mcp"], json({"__none__"}));
  EXPECT_EQ(chat().tool_packs, (std::vector<std::string>{"core", "code", "git", "mcp", "web"}));
}

TEST_F(TurnHttp, AnAutoTunedProjectSendTakesTheModelsPlanAndTheBriefsServer) {
  // The plan services and the turn planner are shared by the whole process, so the ones in place
  // are kept here and put back below.
  const runner::PlanServices saved = runner::plan_services();
  runner::PlanServices plan = saved;
  plan.build_prompt_brief = packs::prompt_brief;
  runner::install_plan_services(plan);
  packs::install_turn_planner();
  // The name has blanks around it and must be stored as "Files". The second server gives "enabled"
  // as a string and has no tools; it must not be among the chat's servers.
  hub->answer("local_mcp_catalog", json::parse(R"({"loading":false,"servers":[
      {"enabled":true,"name":" Files ","note":"","tools":[{"name":"read","description":"Read a file"}]},
      {"enabled":"true","name":"X","tools":[]}]})"));
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) { c.auto_tune = true; }));
  const json choice{{"choices", {{{"message", {{"content", R"({"temperature":0.35,"thinking":"high","tool_packs":["git"]})"}}}}}}};
  // The planner's reply and the turn's reply are scripted apart, so the plan cannot be used up by
  // the answer or the other way round.
  ASSERT_TRUE(fake.set_script(json{{"plan", json::array({fc::plain_json(choice)})}, {"chat", json::array({fc::answer({"ok"})})}}));
  Reader& r = send({{"message", "/project use files server"}});
  // The result is kept and asserted after the services are restored. An ASSERT here would leave
  // the test at once and hand this test's planner to the ones that follow.
  const bool done = r.wait_event("done");
  runner::install_plan_services(saved);
  tools::install_turn_planner({});
  ASSERT_TRUE(done);
  EXPECT_EQ(trace("plan").at(0)["source"], "llm-plan");
  EXPECT_EQ(chat().mcp_servers, (std::vector<std::string>{"Files"}));
  const auto b = bodies();
  // The planner's request comes first and is not streamed; the turn's request then carries the
  // 0.35 that the planner chose.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["stream"], false);  // the planner's request
  EXPECT_DOUBLE_EQ(b[1]["temperature"].get<double>(), 0.35);
}

TEST_F(TurnHttp, AutoTuneSetsTheTemperatureOfAChatWithoutItsOwn) {
  // The chat has auto-tune but no temperature of its own, so the 0.9 in the request is the
  // tuning's choice for a message that asks for a poem.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) { c.auto_tune = true; }));
  ASSERT_TRUE(fake.set_chat({fc::answer({"ok"})}));
  Reader& r = send({{"message", "напиши стих"}});
  ASSERT_TRUE(r.wait_event("done"));
  EXPECT_DOUBLE_EQ(bodies().back()["temperature"].get<double>(), 0.9);
}

TEST_F(TurnHttp, AMovedAnchorIsCompactedBeforeTheFirstRound) {
  ScopedEnv tokens("QYX_HISTORY_TOKENS", "60");
  // Six messages of more than 300 characters each are far more than a history of 60 tokens can
  // hold, so the anchor has to move on this send.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) {
    for (int i = 0; i < 6; ++i)
      c.messages.push_back({i % 2 ? "assistant" : "user", "старое сообщение " + std::to_string(i) + " " + std::string(300, 'x'), "t", {}, {}});
  }));
  // The first reply, not streamed, is the summary; the second is the answer. Their order shows
  // that the compaction is done before the turn's first round.
  ASSERT_TRUE(fake.set_chat({fc::plain_json({{"choices", {{{"message", {{"content", "КОНСПЕКТ"}}}}}}}), fc::answer({"ok"})}));
  Reader& r = send({{"message", "продолжаем"}});
  ASSERT_TRUE(r.wait_event("done"));
  std::optional<Ev> call, result;
  for (auto& e : r.events()) {
    if (e.name == "tool_call" && e.data["name"] == "compact_history") call = e;
    if (e.name == "tool_result" && e.data["name"] == "compact_history") result = e;
  }
  ASSERT_TRUE(call && result) << r.body();
  const json args = json::parse(call->data["arguments"].get<std::string>());
  const std::uint64_t from = args["from"], to = args["to"];
  EXPECT_EQ(from, 0u);
  EXPECT_GT(to, 0u);
  // The range is half open, so to - from messages were folded. The 8 is the length of the summary
  // КОНСПЕКТ in characters.
  EXPECT_EQ(result->data["preview"], "сжато " + core::ru_count(to - from, "сообщение", "сообщения", "сообщений") + " → 8 симв.");
  const store::Chat c = chat();
  // The record of the compaction is put right after the messages it covers and the anchor right
  // after the record. With from 0 and to 4, for example, messages 0 to 3 are folded, the record is
  // message 4 and the history goes on from 5.
  EXPECT_EQ(c.messages[to].role, "compact");
  EXPECT_EQ(c.history_anchor, to + 1);
  EXPECT_EQ(c.history_summary, "КОНСПЕКТ");
  const auto requests = bodies();
  ASSERT_EQ(requests.size(), 2u);
  // The summary is asked for without tools, so the model can do nothing but write it.
  EXPECT_FALSE(requests[0].contains("tools"));
  EXPECT_TRUE(requests[0]["messages"][2]["content"].get<std::string>().starts_with("Сожми диалог выше в конспект до "));
  const std::string system = requests[1]["messages"][0]["content"];
  EXPECT_TRUE(system.ends_with("\n\n<compacted-summary>\nКОНСПЕКТ\n</compacted-summary>")) << system;
}

// A forced queue item and an injected message that the model reads during a turn are the user's
// messages of the chat, where the model read them: in the thread, the search and the next turn.
TEST_F(TurnHttp, WhatTheUserSendsIntoATurnIsStoredWhereTheModelReadIt) {
  // Three replies: the tool call, the answer that ends the first turn, and the answer of the turn
  // sent at the end of this test.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_h", "run_command", "{\"cmd\":\"make\"}"), fc::done()}),
                             fc::answer({"учёл обе правки"}), fc::answer({"следующий ответ"})}));
  Reader& r = send({{"message", "собери проект"}});
  ASSERT_TRUE(r.wait_event("tool_call"));
  // Both messages are placed while the tool is held, between the model's two requests, so the
  // second request is the first chance to read them. Releasing the tool earlier would make this a
  // race.
  auto queued = request("PUT", "/api/chats/" + chat_id + "/queue",
                        {{"items", {{{"text", "срочно: без тестов"}, {"force", true}, {"images", {"data:image/png;base64,AA=="}}},
                                    {{"text", "потом: обнови README"}, {"force", false}}}}});
  ASSERT_EQ(queued.status, 200) << queued.body;
  auto injected = request("POST", "/api/chats/" + chat_id + "/inject", {{"text", "и ещё: ветка main"}});
  ASSERT_EQ(injected.status, 200) << injected.body;
  executor->release();
  ASSERT_TRUE(r.wait_event("done"));
  ASSERT_TRUE(wait_unregistered());

  const auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  const std::string second = b[1]["messages"].dump();
  EXPECT_NE(second.find("[[FORCED_MESSAGE]] срочно: без тестов"), std::string::npos) << second;
  // The messages are searched in their dumped form, where a line break is written as a backslash
  // and an n. That is why the needle has a doubled backslash.
  EXPECT_NE(second.find("СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ (вне очереди)\\nи ещё: ветка main"), std::string::npos) << second;

  const store::Chat after = chat();
  std::vector<std::pair<std::string, std::string>> thread;
  for (const auto& m : after.messages) thread.emplace_back(m.role, m.content);
  // The two messages stand between the question and the answer, in the order in which the model
  // read them, and as plain text: the markers added for the model are not stored.
  EXPECT_EQ(thread, (std::vector<std::pair<std::string, std::string>>{{"user", "собери проект"},
                                                                      {"user", "срочно: без тестов"},
                                                                      {"user", "и ещё: ветка main"},
                                                                      {"assistant", "учёл обе правки"}}));
  EXPECT_EQ(after.messages[1].images, std::vector<std::string>{"data:image/png;base64,AA=="});
  // The forced item left the queue for the thread; the other one waits.
  auto left = store::load_queue(*services.store, chat_id);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]["text"], "потом: обнови README");
  const std::string transcript = runner::render_chat_markdown(after);
  for (const char* needle : {"без тестов", "ветка main"}) {
    EXPECT_NE(transcript.find(needle), std::string::npos) << needle;
    auto hits = store::search_chats(*services.store, needle, 10);
    ASSERT_TRUE(hits);
    // One hit each: found as a message of the user, and not stored a second time by the end of the
    // turn.
    ASSERT_EQ(hits->size(), 1u) << needle;
    EXPECT_EQ((*hits)[0]["role"], "user") << needle;
  }

  Reader& next = send({{"message", "дальше"}});
  ASSERT_TRUE(next.wait_event("done"));
  ASSERT_TRUE(wait_unregistered());
  const std::string history = bodies().back()["messages"].dump();
  for (const char* text : {"срочно: без тестов", "и ещё: ветка main", "учёл обе правки"})
    EXPECT_NE(history.find(text), std::string::npos) << text;
}

// The store refuses the answer's row (a fault point in the real database): the turn ends with a
// terminal that says the answer is not stored, never with done; the chat keeps its pending text
// and resume point and is reported as holding an unsaved answer; once the store takes writes
// again, a resume stores the answer without asking the model.
TEST_F(TurnHttp, AnAnswerTheStoreRefusesEndsTheTurnWithATerminalAndAResumeStoresItLater) {
  const auto db = (base::resolve_data_dir() / "chats.sqlite3").string();
  // The statement is put in double quotes for the shell, so its own strings have to be in single
  // quotes.
  auto sqlite = [&](const std::string& statement) { return std::system(("sqlite3 '" + db + "' \"" + statement + "\"").c_str()); };
  // The trigger matches this one text, so the question and the other writes of the turn go through
  // and the failure falls on the saving of the answer.
  ASSERT_EQ(sqlite("CREATE TRIGGER refuse_answer BEFORE INSERT ON messages WHEN NEW.content='ответ, который не лёг' "
                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"),
            0);
  ASSERT_TRUE(fake.set_chat({fc::answer({"ответ, который не лёг"})}));
  Reader& r = send({{"message", "вопрос"}});
  ASSERT_TRUE(r.wait_event("terminal"));
  ASSERT_TRUE(wait_unregistered());
  const auto names = r.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "done"), 0);
  EXPECT_EQ(names[names.size() - 2], "turn_stats");
  const json t = r.last("terminal")->data;
  EXPECT_EQ(t["reason"], "store");
  EXPECT_EQ(t["code"], "save_failed");
  EXPECT_EQ(t["hint"], std::string(runner::kSaveFailedHint));
  EXPECT_EQ(t["retryable"], false);
  EXPECT_EQ(t["can_resume"], true);
  EXPECT_NE(t["error"].get<std::string>().find("chat save failed"), std::string::npos) << t.dump();
  EXPECT_NE(server_log().find("database or disk is full"), std::string::npos);
  EXPECT_EQ(trace("turn_save_failed").size(), 1u);

  // Read through the meta route, as the page would see it: an object while an answer is being
  // kept, null when there is none.
  auto unsaved = [&] { return json::parse(request("GET", "/api/chats/" + chat_id + "/meta", json()).body)["unsaved_answer"]; };
  const store::Chat kept = chat();
  ASSERT_EQ(kept.messages.size(), 1u);
  EXPECT_EQ(kept.pending, "вопрос");
  EXPECT_FALSE(kept.resume_messages.empty());
  EXPECT_TRUE(unsaved().is_object());

  // Still refused: neither a resume nor a send goes on over the lost answer.
  EXPECT_EQ(post("/api/chats/" + chat_id + "/resume").status, 500);
  EXPECT_EQ(post("/api/chats/" + chat_id + "/send", R"({"message":"ещё"})").status, 500);
  EXPECT_EQ(chat().messages.size(), 1u);
  EXPECT_TRUE(unsaved().is_object());

  ASSERT_EQ(sqlite("DROP TRIGGER refuse_answer;"), 0);
  // The number of model calls so far. It must be the same after the resume, since the answer is
  // taken from what was kept.
  const int asked = fake.hits("POST", "/v1/chat/completions");
  Reader& again = resume();
  ASSERT_TRUE(again.wait_event("done"));
  EXPECT_EQ(again.last("done")->data["chars"], core::utf8_length("ответ, который не лёг"));
  EXPECT_EQ(fake.hits("POST", "/v1/chat/completions"), asked);
  const store::Chat stored = chat();
  ASSERT_EQ(stored.messages.size(), 2u);
  EXPECT_EQ(stored.messages[1].content, "ответ, который не лёг");
  EXPECT_EQ(stored.pending, "");
  EXPECT_TRUE(stored.resume_messages.empty());
  EXPECT_TRUE(unsaved().is_null());
}

// The kept answer is never put over a chat that changed after the failed save: messages deleted
// meanwhile stay deleted.
TEST_F(TurnHttp, AKeptAnswerIsDroppedWhenItsChatHasChangedSince) {
  const auto db = (base::resolve_data_dir() / "chats.sqlite3").string();
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"CREATE TRIGGER refuse_answer BEFORE INSERT ON messages WHEN "
                         "NEW.role='assistant' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;\"")
                            .c_str()),
            0);
  ASSERT_TRUE(fake.set_chat({fc::answer({"не лёг"})}));
  Reader& r = send({{"message", "вопрос"}});
  ASSERT_TRUE(r.wait_event("terminal"));
  ASSERT_TRUE(wait_unregistered());
  // The store takes writes again before the resume, so what keeps the answer out is the changed
  // chat and not a second failure.
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"DROP TRIGGER refuse_answer;\"").c_str()), 0);
  // Clears the pending text and the resume point along with the messages, so nothing is left to
  // continue and the resume is answered with 400.
  ASSERT_TRUE(store::update_chat(*services.store, chat_id, [](store::Chat& c) {
    c.messages.clear();
    c.pending.clear();
    c.resume_messages.clear();
  }));
  EXPECT_EQ(post("/api/chats/" + chat_id + "/resume").status, 400);
  EXPECT_TRUE(chat().messages.empty());
  EXPECT_TRUE(runner::unsaved_answer_view(chat_id).is_null());
  EXPECT_NE(server_log().find("is dropped: the chat has changed since its save failed"), std::string::npos);
}

// A pasted log of 300 KB goes the whole road of a turn (the send's save, the resume points, the
// answer's save) and is stored with its answer, searchable.
TEST_F(TurnHttp, APastedLogOf300KbIsStoredWithItsAnswer) {
  std::string pasted;
  // Adds numbered lines until the text has at least 307200 bytes. The size is counted in bytes,
  // and the Cyrillic letters take two each.
  for (int n = 0; pasted.size() < (300u << 10); ++n) pasted += "2026-12-28 07:00:" + std::to_string(n) + " worker[12]: запрос обработан\n";
  // A word that occurs once, at the very end. Finding it in the search shows that the text was
  // stored and indexed to its last line.
  pasted += "pastedlogend";
  ASSERT_TRUE(fake.set_chat({fc::answer({"разобрал журнал logansweredword"})}));
  // Read whole (the stream ends with the turn): a body this long is past what curl takes as an argument.
  const auto reply = request("POST", "/api/chats/" + chat_id + "/send", {{"message", pasted}});
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  // On failure the last 600 bytes are shown, where the stream's end is; the test on the size keeps
  // the subtraction from wrapping around on a shorter reply.
  EXPECT_NE(reply.body.find("event: done"), std::string::npos) << reply.body.substr(reply.body.size() > 600 ? reply.body.size() - 600 : 0);
  ASSERT_TRUE(wait_unregistered());
  const store::Chat after = chat();
  ASSERT_EQ(after.messages.size(), 2u);
  EXPECT_EQ(after.messages[0].content, pasted);
  EXPECT_EQ(after.messages[1].content, "разобрал журнал logansweredword");
  EXPECT_EQ(after.pending, "");
  for (const char* needle : {"pastedlogend", "logansweredword"}) {
    auto hits = store::search_chats(*services.store, needle, 10);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 1u) << needle;
  }
}
