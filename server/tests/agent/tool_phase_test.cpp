// The tool phase of a round with a scripted executor, a real chat store, trace and data folder
// in a temporary directory, and the event channel read back: announcement, budgets,
// concurrency and time-out, accounting, incidents, images, result text, lessons, vision,
// enrichment and the result records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <thread>

#include "agent/preview_text.hpp"
#include "agent/tool_error_hints.hpp"
#include "agent/tool_output_store.hpp"
#include "agent/tool_phase.hpp"
#include "context/tool_weight.hpp"
#include "agent/tool_result_truncate.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "llm/session_stats.hpp"
#include "ops/incident.hpp"
#include "store/chat_ops.hpp"
#include "store/chat_store.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::agent {
namespace {

using nlohmann::json;
using qyx::testing::FakeLlm;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fc = qyx::testing::fake_chat;

// The image tests hand this data URL back as a tool's picture. The part after the comma has to
// decode to bytes that begin with the PNG signature, because DataUrlImageIsSavedForTheChat reads
// the saved file back and compares its first eight bytes.
constexpr const char* kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// How one tool of the scripted executor behaves.
struct ToolScript {
  // A tool missing from the script gets this default, so names such as "quick" or "list_dir"
  // succeed at once with {"ok":true} and need no setup. A scripted failure is a std::unexpected
  // holding the error text.
  ToolResult result = json{{"ok", true}};
  // Time spent before the waits below. A stop request ends it early, and the call then returns no
  // result.
  std::chrono::milliseconds delay{0};
  // Before finishing: wait until this many calls have started and this call has finished.
  std::size_t after_started = 0;
  // This is a tool name, not a call id, and empty means no such wait. When both conditions are
  // set, both must hold before the call finishes.
  std::string after_finished;
};

// Runs tools by name from a script; records the order calls start and finish, and how many
// events were in the channel when the first call started.
class ScriptedExecutor : public ToolExecutor {
 public:
  // Tests fill this between phases without taking mu_. A running call copies its entry out under
  // the lock and works on that copy, so later changes to the map do not reach a call already past
  // its start.
  std::map<std::string, ToolScript> tools;
  // The fixture points this at its own receiver in SetUp. Executors that tests create locally
  // leave it null, and then no event count is taken.
  llm::EventReceiver* events = nullptr;

  // Runs on several threads at once when a phase has several calls. A call is recorded as started,
  // sleeps for its delay, waits for its conditions, and only then is recorded as finished. An
  // empty optional means it was stopped during the delay; a scripted failure still comes back as a
  // result.
  std::optional<ToolResult> dispatch_tool_call(std::string_view name, std::string_view arguments,
                                               const ToolExecContext&, std::stop_token stop) override {
    ToolScript script;
    {
      std::lock_guard lk(mu_);
      started.push_back(std::string(name));
      // A call waiting on after_started may now have its condition met, so every waiter has to
      // look again.
      changed_.notify_all();
      received_arguments.push_back(std::string(arguments));
      // Taken once, under mu_, by whichever call starts first. Later starts could already see
      // result events, so their counts would say nothing about what was announced beforehand.
      if (events && !events_at_first_start) events_at_first_start = events->size();
      if (auto it = tools.find(std::string(name)); it != tools.end()) script = it->second;
    }
    if (script.delay.count() > 0) {
      // The sleep uses its own mutex, since holding mu_ here would keep other calls from starting
      // or finishing and make the scripted delays add up.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is constantly false, so wait_for returns false both when the delay has run
      // out and when a stop arrives. Asking the token afterwards is what tells the two apart.
      if (cv.wait_for(lk, stop, script.delay, [] { return false; }) || stop.stop_requested()) return std::nullopt;
    }
    if (script.after_started || !script.after_finished.empty()) {
      // A bound far past any load: a phase that ran calls one after another never gets here.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::unique_lock lk(mu_);
      // The wait releases mu_ while blocked, which lets the other calls record the very progress
      // it waits for. It returns the predicate's last value, so false covers a passed deadline as
      // well as a stop.
      const bool met = changed_.wait_until(lk, stop, deadline, [&] {
        return started.size() >= script.after_started &&
               (script.after_finished.empty() ||
                std::find(finished.begin(), finished.end(), script.after_finished) != finished.end());
      });
      // The call ends with an error result instead of hanging, and its name stays out of the
      // finished list, so the test fails with a readable message.
      if (!met) return ToolResult(json{{"error", "scripted wait not met"}});
    }
    std::lock_guard lk(mu_);
    // Only calls that got through the delay and the waits reach this line. The cancel test depends
    // on that: a stopped tool must be missing from the list.
    finished.push_back(std::string(name));
    changed_.notify_all();
    return script.result;
  }

  // Returns a copy made under the lock, because calls on other threads may still be adding names.
  // The cancel test polls this while the phase is running.
  std::vector<std::string> started_calls() {
    std::lock_guard lk(mu_);
    return started;
  }
  std::vector<std::string> finished_calls() {
    std::lock_guard lk(mu_);
    return finished;
  }

  std::optional<std::size_t> events_at_first_start;

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<std::string> started, finished, received_arguments;
};

// Lines that do not parse are skipped, and a file that cannot be opened gives an empty list.
std::vector<json> read_jsonl(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (auto v = core::parse_json(line)) out.push_back(*v);
  return out;
}

// nlohmann::json keeps object keys sorted, so the lists compared with this are written in
// alphabetical order, not in the order the fields were set.
std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// A missing folder, or a file of that name, counts as 0, so tests can check that nothing was
// written without creating the folder first. Subfolders count as one entry and are not entered.
std::size_t count_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Shared setup for the phase tests. The same args and state serve every run() within one test, so
// a second run() acts as a later round of the same turn: messages, counters and the incident flag
// carry over unless the test replaces state.
struct ToolPhaseTest : ::testing::Test {
  // Has to stay the first member: t refers to its folder, and project and data are built from t,
  // all in declaration order.
  testing::TurnHome home{{"QYX_TOOL_TIMEOUT", "QYX_TOOL_RESULT_CAP", "QYX_TOOL_PREVIEW", "QYX_TOOL_STORE",
                          "QYX_VISION_ENRICH", "QYX_ENRICH"}};
  const TempDir& t = home.dir;

  store::ChatStorePtr store;
  std::string chat_id;
  fs::path project = t / "proj";
  fs::path data = t / "home" / "data";
  std::shared_ptr<ScriptedExecutor> exec = std::make_shared<ScriptedExecutor>();
  llm::EventReceiver rx;
  TurnArgs args;
  TurnState state;
  ToolPhaseServices services;
  std::vector<Lesson> lessons;

  void SetUp() override {
    // Sends trace files into the temporary folder. It is set before the chat is opened and before
    // any phase runs, and tests look there for the file named after the chat.
    home.env.set("QYX_TRACE_DIR", (t / "traces").string());
    auto chat = testing::open_chat(t / "db", "t", project.string());
    ASSERT_TRUE(chat) << chat.error();
    store = chat->store;
    chat_id = chat->id;
    fs::create_directories(project);
    auto [tx, r] = llm::make_event_channel(100000);
    rx = std::move(r);
    // The sender goes to the phase and the receiver stays with the fixture. Nothing reads the
    // channel while run() is working, so a phase's events wait there until the test collects them.
    args.events = std::move(tx);
    args.project_path = project.string();
    args.chat = chat->handle();
    state.trace_chat_id = chat_id;
    state.round = 1;
    exec->events = &rx;
    services.executor = exec;
    // Reads the lessons member when the phase asks for it, so a test can add lessons after SetUp
    // and still have them seen.
    services.load_lessons = [this](std::string_view) { return lessons; };
  }

  // The chat handle and the trace id are separate inputs: the first leads to the store and the
  // chat's image list, the second names the trace and incident files. Both must go for a turn with
  // no chat at all.
  void without_chat() {
    args.chat = nullptr;
    state.trace_chat_id.reset();
  }

  void run(const std::vector<llm::ToolCall>& calls) { run_tool_phase(args, state, calls, services); }

  // Every event sent so far, as (name, data).
  std::vector<std::pair<std::string, json>> events() {
    std::vector<std::pair<std::string, json>> out;
    // The count is taken once up front, so recv() is asked only for events already queued and not
    // for one more on an empty channel whose sender is still open. Reading consumes the events, so
    // a second call returns only what came later.
    for (std::size_t n = rx.size(); n > 0; --n) {
      auto ev = rx.recv();
      if (!ev) break;
      out.emplace_back(ev->name, *core::parse_json(ev->data));
    }
    return out;
  }
  // Drains the whole channel and drops events with other names. A test that needs two kinds from
  // one phase must call events() once and sort them itself.
  std::vector<json> events_named(const std::string& name) {
    std::vector<json> out;
    for (auto& [n, d] : events())
      if (n == name) out.push_back(d);
    return out;
  }
  // Reads by the fixture's chat_id, not by state.trace_chat_id, so it still looks at the same
  // trace after a test has cleared or replaced the id in state.
  std::vector<json> trace(const std::string& kind) { return testing::trace_records(chat_id, kind); }
  std::vector<json> tool_messages() {
    std::vector<json> out;
    for (auto& m : state.messages)
      if (m["role"] == "tool") out.push_back(m);
    return out;
  }
  // Returns the first message with this id. A test that runs the same id again must clear
  // state.messages before it, or it would read the old text. A missing id is recorded as a failure
  // and yields an empty string, so the test goes on.
  std::string content_of(const std::string& id) {
    for (auto& m : state.messages)
      if (m["role"] == "tool" && m["tool_call_id"] == id) return m["content"].get<std::string>();
    ADD_FAILURE() << "no tool message for " << id;
    return {};
  }
};

// ---- 1. Announcement

TEST_F(ToolPhaseTest, AnnouncesEveryCallBeforeAnyStarts) {
  // One string sits exactly on the event's limit of 8000 characters and the other is one past it,
  // so the first must arrive whole and the second cut.
  const std::string a8000(8000, 'a'), a8001(8001, 'b');
  // The totals are shared by the whole process and other tests add to them, so only the difference
  // is checked.
  const auto steps_before = llm::session_totals().steps;
  run({{"c1", "list_dir", a8000}, {"c2", "grep", a8001}, {"c3", "glob", "{}"}});

  ASSERT_TRUE(exec->events_at_first_start);
  EXPECT_EQ(*exec->events_at_first_start, 3u);  // the three announcements and nothing else
  auto evs = events();
  ASSERT_GE(evs.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(evs[i].first, "tool_call");
    EXPECT_EQ(keys_of(evs[i].second), (std::vector<std::string>{"arguments", "id", "name", "ts", "type"}));
  }
  EXPECT_EQ(evs[0].second["arguments"], a8000);
  EXPECT_EQ(evs[1].second["arguments"], std::string(8000, 'b') + std::string(kPreviewMarker));
  EXPECT_EQ(evs[2].second["id"], "c3");
  EXPECT_EQ(evs[2].second["name"], "glob");

  auto traced = trace("tool_call");
  ASSERT_EQ(traced.size(), 3u);
  // The trace cuts the same arguments sooner than the event does: 8000 letters became 4000 plus
  // the marker here, while the event above carried all of them.
  EXPECT_EQ(traced[0]["arguments"], std::string(4000, 'a') + std::string(kPreviewMarker));
  EXPECT_EQ(traced[0]["id"], "c1");
  EXPECT_EQ(traced[2]["arguments"], "{}");

  auto log = read_cell(args.tool_events);
  // Three call entries come first, then three result entries, so index 3 is the result of the
  // first call.
  ASSERT_EQ(log.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(keys_of(log[i]), (std::vector<std::string>{"arguments", "id", "kind", "name", "ts"}));
    EXPECT_EQ(log[i]["kind"], "call");
  }
  EXPECT_EQ(log[0]["arguments"], a8000);
  EXPECT_EQ(log[3]["kind"], "result");
  EXPECT_EQ(llm::session_totals().steps, steps_before + 3);
}

// ---- 2. Budgets and refusals

TEST_F(ToolPhaseTest, BudgetsAndRepeatedPlansRefuseCalls) {
  const std::string kToolHint =
      "\n\n⚠ HINT: Сработал лимит хода: заверши текущую ветку или подними QYX_ACTION_BUDGET/QYX_SEARCH_BUDGET; не "
      "повторяй тот же вызов.";
  struct Case {
    std::string label;
    // The order is tool, action, search, advanced, and 0 means no limit. {0, 1, 0, 0} thus allows
    // one action call and leaves the other groups open.
    ToolBudgets budgets;
    std::vector<llm::ToolCall> calls;
    std::vector<std::string> refusals;  // per call; "" = it ran
    std::size_t executed;
  };
  const std::string tool3 = "tool budget: не более 3 вызовов за ход";
  const std::string action1 = "action budget: не более 1 http/run вызовов за ход";
  const std::string search1 = "search budget: не более 1 поисковых вызовов за ход";
  const std::string adv1 = "advanced budget: не более 1 AOCI/субагентов/скриншотов за ход";
  const std::string plan = std::string(kRepeatedPlanRefusal);
  // A repeated plan is one with arguments already seen: x=1 runs, x=1 is refused, x=2 runs, x=2 is
  // refused. When both the action and the search budget are used up, http_request reports the
  // search one. Refusals are kept by call id, so two calls sharing "dup" both get the refusal of
  // the second, and neither runs.
  const std::vector<Case> cases = {
      {"tool budget", {3, 0, 0, 0},
       {{"a", "list_dir", "{}"}, {"b", "grep", "{}"}, {"c", "glob", "{}"}, {"d", "grep", "{}"}, {"e", "run_command", "{}"}},
       {"", "", "", tool3, tool3}, 3},
      {"action budget", {0, 1, 0, 0}, {{"a", "run_command", "{}"}, {"b", "run_command", "{}"}}, {"", action1}, 1},
      {"search replaces action", {0, 1, 1, 0}, {{"a", "http_request", "{}"}, {"b", "http_request", "{}"}}, {"", search1}, 1},
      {"advanced budget", {0, 0, 0, 1}, {{"a", "spawn_subagent", "{}"}, {"b", "spawn_subagent", "{}"}}, {"", adv1}, 1},
      {"repeated plan", {0, 0, 0, 0},
       {{"a", "todo_write", "{\"x\":1}"}, {"b", "todo_write", "{\"x\":1}"}, {"c", "todo_write", "{\"x\":2}"},
        {"d", "todo_write", "{\"x\":2}"}},
       {"", plan, "", plan}, 2},
      {"same id shares the last refusal", {0, 1, 0, 0}, {{"dup", "run_command", "{}"}, {"dup", "run_command", "{}"}},
       {action1, action1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Counters, messages and remembered plans live in the state, so a case that inherited them
    // would start with part of its budget already spent.
    TurnState fresh;
    fresh.trace_chat_id = chat_id;
    fresh.budgets = c.budgets;
    state = std::move(fresh);
    // A new executor per case keeps started_calls() to this case alone.
    auto local = std::make_shared<ScriptedExecutor>();
    services.executor = local;
    run(c.calls);
    EXPECT_EQ(local->started_calls().size(), c.executed);
    auto msgs = tool_messages();
    ASSERT_EQ(msgs.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const std::string content = msgs[i]["content"];
      if (c.refusals[i].empty()) {
        EXPECT_EQ(content, "{\"ok\":true}") << i;
      } else {
        // Only the beginning is compared, because a hint may follow the error. The exact text with
        // its hint is checked further down.
        EXPECT_TRUE(content.starts_with(core::json_compact(json{{"error", c.refusals[i]}}))) << i << ": " << content;
      }
    }
    EXPECT_EQ(state.counts.tool, c.calls.size());  // refused calls are counted too
    events();
  }

  // The tool budget holds for the turn: every call of a later round is refused as well, with the hint.
  TurnState turn;
  // With a limit of 3, calls a to c run and d and e are refused in the first round. In the second,
  // f and g are refused too, although list_dir had not been tried before.
  turn.budgets = {3, 0, 0, 0};
  state = std::move(turn);
  auto local = std::make_shared<ScriptedExecutor>();
  services.executor = local;
  run({{"a", "grep", "{}"}, {"b", "grep", "{}"}, {"c", "grep", "{}"}, {"d", "grep", "{}"}, {"e", "grep", "{}"}});
  run({{"f", "grep", "{}"}, {"g", "list_dir", "{}"}});
  EXPECT_EQ(local->started_calls().size(), 3u);
  for (const char* id : {"d", "e", "f", "g"})
    EXPECT_EQ(content_of(id), core::json_compact(json{{"error", tool3}}) + kToolHint) << id;
  // Five calls of the first round plus two of the second: the counter goes on rising past the
  // limit.
  EXPECT_EQ(state.counts.tool, 7u);
  EXPECT_EQ(state.counts.search, 3u);  // a call refused by the tool budget moves no other counter
  EXPECT_EQ(state.counts.action, 0u);

  // Two http_request calls count against both groups.
  TurnState both;
  // Limits of 5 are not reached by two calls, so both run and the counters show which groups
  // http_request belongs to.
  both.budgets = {0, 5, 5, 0};
  state = std::move(both);
  run({{"h1", "http_request", "{}"}, {"h2", "http_request", "{}"}});
  EXPECT_EQ(state.counts.action, 2u);
  EXPECT_EQ(state.counts.search, 2u);
}

// ---- 3. Concurrency and time-out

TEST_F(ToolPhaseTest, CallsRunTogetherAndResultsFollowCallOrder) {
  // Each call finishes only once all three have started, and in the reverse of the call order:
  // a phase running them one after another would leave the first waiting for the others.
  exec->tools["slow"] = {json{{"n", 1}}, 0ms, 3, "mid"};
  // The fields are result, delay, number of starts, and the tool to wait for. Once three calls
  // have started, fast ends first, which releases mid, which in turn releases slow.
  exec->tools["mid"] = {json{{"n", 2}}, 0ms, 3, "fast"};
  exec->tools["fast"] = {json{{"n", 3}}, 0ms, 3, ""};
  run({{"1", "slow", "{}"}, {"2", "mid", "{}"}, {"3", "fast", "{}"}});
  EXPECT_EQ(exec->finished_calls(), (std::vector<std::string>{"fast", "mid", "slow"}));
  auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 3u);
  // Messages keep the order of the calls even though the tools finished in the opposite one; the
  // conversation must not depend on which tool was quicker.
  EXPECT_EQ(msgs[0]["tool_call_id"], "1");
  EXPECT_EQ(msgs[1]["tool_call_id"], "2");
  EXPECT_EQ(msgs[2]["tool_call_id"], "3");
  EXPECT_EQ(msgs[0]["content"], "{\"n\":1}");
  EXPECT_EQ(msgs[2]["content"], "{\"n\":3}");
}

// More calls than the pool has threads: each call is one job, so none waits for a job queued
// behind the others and none reaches its time-out.
TEST_F(ToolPhaseTest, AThousandCallsAtOnceAllFinish) {
  // One after another, 1000 calls of 50 ms would need 50 s, far beyond this limit of 3 s. The
  // calls have to overlap for the test to pass.
  ScopedEnv timeout("QYX_TOOL_TIMEOUT", "3");
  // With no chat there is no resume save after each of the 1000 tool messages, which keeps store
  // writes out of the timing.
  without_chat();
  exec->tools["w"] = {json{{"ok", true}}, 50ms};
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < 1000; ++i) calls.push_back({"c" + std::to_string(i), "w", "{}"});
  run(calls);
  EXPECT_EQ(exec->finished_calls().size(), 1000u);
  auto msgs = tool_messages();
  ASSERT_EQ(msgs.size(), 1000u);
  std::size_t failed = 0;
  std::string first_failure;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i]["tool_call_id"], "c" + std::to_string(i));
    if (msgs[i]["content"] == "{\"ok\":true}") continue;
    // Keeps the text of the first failure only, so a broken run explains itself with one message
    // and a count.
    if (failed++ == 0) first_failure = msgs[i]["content"];
  }
  EXPECT_EQ(failed, 0u) << first_failure;
}

TEST_F(ToolPhaseTest, TimeOutFailsTheCallAndWritesOneIncident) {
  ScopedEnv timeout("QYX_TOOL_TIMEOUT", "1");
  // The tool would sleep 5 s and the limit is 1 s. The bound of 4 s below therefore shows that the
  // phase gave up on the tool rather than waiting for it, with room for a loaded machine.
  exec->tools["sleepy"] = {json{{"ok", true}}, 5000ms};
  const auto start = Clock::now();
  run({{"t1", "sleepy", "{}"}, {"t2", "sleepy", "{}"}});
  EXPECT_LT(Clock::now() - start, 4000ms);
  EXPECT_TRUE(content_of("t1").starts_with("{\"error\":\"timeout: tool превысил 1s\"}")) << content_of("t1");
  auto results = trace("tool_result");
  // Both calls time out and both are traced, yet only one incident file may exist afterwards.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["error_class"], "timeout");
  EXPECT_EQ(results[0]["ok"], false);

  // Only the first qualifying failure of the turn writes an incident, also in a later round.
  exec->tools["mcp_x"] = {std::unexpected(std::string("mcp server crashed")), 0ms};
  // This failure would qualify by itself, but the state is the one that already filed an incident,
  // so the folder must still hold a single file.
  run({{"m1", "mcp_x", "{}"}});
  const fs::path dir = data / "incidents";
  ASSERT_EQ(count_files(dir), 1u);
  const fs::path file = fs::directory_iterator(dir)->path();
  const std::string name = file.filename().string();
  // The time of writing is not known here, so a sample stamp gives the expected length. A name
  // with an added number would be longer and fail.
  EXPECT_EQ(name.size(), chat_id.size() + std::string("-20240101-120000.json").size()) << name;
  EXPECT_TRUE(name.starts_with(chat_id + "-")) << name;
  auto doc = core::parse_json(testing::read_text(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["reason"], "auto:timeout");
  EXPECT_EQ((*doc)["chat"], chat_id);
  EXPECT_EQ((*doc)["details"]["tool"], "sleepy");
  EXPECT_EQ((*doc)["details"]["round"], 1);
  EXPECT_EQ((*doc)["details"]["error_class"], "timeout");
  EXPECT_EQ((*doc)["trace_path"], (t / "traces" / (chat_id + ".jsonl")).string());
  // The record holds the trace as it stood, ending with the failure that filed it.
  ASSERT_FALSE((*doc)["events"].empty());
  EXPECT_EQ((*doc)["events"].back()["kind"], "tool_result");
  EXPECT_EQ((*doc)["events"].back()["error_class"], "timeout");
  EXPECT_EQ((*doc)["system"], json({{"version", "0.3.60"}}));
  auto incidents = trace("incident");
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["path"], file.string());
  // The trace record carries the bare error class, while the file's reason has "auto:" in front of
  // it.
  EXPECT_EQ(incidents[0]["reason"], "timeout");
  // Ties the incident to the first failed call, t1, whose trace record carries the same
  // fingerprint.
  EXPECT_EQ(incidents[0]["fingerprint"], results[0]["fingerprint"]);
}

// A cancel of the turn ends the phase at once: the waiting call answers "cancelled" and the
// tool's own stop is raised; a call that had finished keeps its result.
TEST_F(ToolPhaseTest, ACancelEndsTheWaitForEveryUnfinishedCall) {
  exec->tools["slow"] = {json{{"ok", true}}, 60000ms};
  rt::CancelOwner owner;
  args.cancel = owner.cell();
  // Waits until both calls have started and one has finished. Only "quick" can have finished by
  // then, since "slow" sleeps for a minute, so the cancel reliably meets one finished and one
  // waiting call.
  std::jthread canceller([&] {
    while (exec->started_calls().size() < 2) std::this_thread::sleep_for(5ms);
    while (exec->finished_calls().empty()) std::this_thread::sleep_for(5ms);
    owner.cell()->cancel();
  });
  const auto start = Clock::now();
  run({{"s1", "slow", "{}"}, {"q1", "quick", "{}"}});
  // Half of the slow tool's 60 s: passing means the cancel ended the wait, not the end of the
  // sleep.
  EXPECT_LT(Clock::now() - start, 30000ms);
  EXPECT_EQ(content_of("s1"), R"({"error":"cancelled"})");
  EXPECT_EQ(content_of("q1"), R"({"ok":true})");
  auto results = trace("tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ok"], false);
  // The slow tool saw its stop and returned without finishing.
  EXPECT_EQ(exec->finished_calls(), std::vector<std::string>{"quick"});
}

// The whole text must be an unsigned decimal number, with one leading plus allowed. Spaces, a
// minus sign, trailing letters, an empty text or a number too large all fall back to 300. Zero is
// accepted as a value and does not mean "use the default".
TEST(ToolTimeoutSetting, ParsesUnsignedWithoutTrimming) {
  const std::vector<std::pair<std::optional<std::string_view>, std::uint64_t>> cases = {
      {std::nullopt, 300}, {"", 300}, {"+", 300}, {"0", 0}, {"+5", 5}, {"7", 7}, {" 1", 300}, {"1 ", 300},
      {"-1", 300}, {"1x", 300}, {"99999999999999999999999", 300}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_tool_timeout(text), want) << (text ? *text : "<unset>");
  // The preview setting follows the same rules, but here the caller supplies the fallback: "x"
  // gives 30000 and "0" stays 0.
  EXPECT_EQ(parse_preview_chars("x", 30000), 30000u);
  EXPECT_EQ(parse_preview_chars("0", 30000), 0u);
  EXPECT_EQ(parse_preview_chars("+12", 30000), 12u);
}

TEST(IncidentFile, NamesNeverClashAndUnsafeIdsWriteNothing) {
  TempDir t;
  ScopedEnv trace_dir("QYX_TRACE_DIR", (t / "traces").c_str());
  const auto at = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
  // The second line is not JSON and the last has no newline at its end. The incident must keep the
  // two readable records in order and leave the broken one out.
  testing::write_text(t / "traces" / "chat_1.jsonl", "{\"kind\":\"turn_start\"}\nbroken\n{\"kind\":\"run_start\"}");
  auto a = ops::write_incident_in(t.path(), at, "chat_1", "auto:mcp", {{"k", 1}});
  // Same chat and same second as the first call, so the plain name is taken and this file gets
  // "-2" before the extension.
  auto b = ops::write_incident_in(t.path(), at, "chat_1", "auto:mcp", {{"k", 2}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, t / "incidents" / "chat_1-20231114-221320.json");
  EXPECT_EQ(*b, t / "incidents" / "chat_1-20231114-221320-2.json");
  auto doc = core::parse_json(testing::read_text(*b));
  ASSERT_TRUE(doc);
  // Compares the whole document, so an extra or missing field fails the test as well as a wrong
  // value.
  EXPECT_EQ(*doc, (json{{"chat", "chat_1"},
                        {"created_at", "2023-11-14T22:13:20+00:00"},
                        {"details", {{"k", 2}}},
                        {"events", {{{"kind", "turn_start"}}, {{"kind", "run_start"}}}},
                        {"reason", "auto:mcp"},
                        {"system", {{"version", "0.3.60"}}},
                        {"trace_path", (t / "traces" / "chat_1.jsonl").string()}}));
  struct stat st {};
  ASSERT_EQ(::stat((t / "incidents").c_str(), &st), 0);
  // The folder and the file are open to their owner only, since an incident carries trace records
  // of the chat.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(b->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The id becomes part of a file name, so anything that could change the path is refused, and so
  // is an inner dot as in "a.b". The count below confirms that the refused calls left no file
  // behind.
  for (const char* bad : {"", "..", "a/b", "a.b", "x\\y"}) EXPECT_FALSE(ops::write_incident_in(t.path(), at, bad, "r", {})) << bad;
  EXPECT_EQ(count_files(t / "incidents"), 2u);
}

// ---- 4. Outcome accounting

TEST_F(ToolPhaseTest, OkFlagUsageTotalsAndResultTrace) {
  struct Case {
    std::string tool;
    ToolResult result;
    bool ok;
  };
  // A blank error text, even one with a no-break space, does not make a call fail, and neither
  // does a null error or a check_failed that is the string "true". An array has no flags to read
  // and counts as success, while an explicit ok=false fails without any error text.
  const std::vector<Case> cases = {
      {"t_ok_blank_error", json{{"ok", true}, {"error", " \u00a0 "}}, true},
      {"t_error", json{{"error", "x"}}, false},
      {"t_check", json{{"check_failed", true}}, false},
      {"t_is_error", json{{"isError", true}}, false},
      {"t_ok_false", json{{"ok", false}}, false},
      {"t_array", json::array({1, 2}), true},
      {"t_text", std::unexpected(std::string("Boom: Not Found")), false},
      {"t_error_null", json{{"error", nullptr}, {"check_failed", "true"}}, true},
  };
  std::vector<llm::ToolCall> calls;
  for (const auto& c : cases) {
    // The delay gives each call a time that can be measured, for the elapsed_ms and tool_ms checks
    // below.
    exec->tools[c.tool] = {c.result, 20ms};
    // The path makes the arguments 1311 characters long, which is past the 1200 that the result
    // trace keeps.
    calls.push_back({"id_" + c.tool, c.tool, "{\"path\":\"" + std::string(1300, 'p') + "\"}"});
  }
  // Totals left from earlier in the turn: the tool count must be added to, the unusable "x" must
  // give way to a number, and a field the phase does not own must survive.
  args.usage_totals->value = {{"tools", 2}, {"tool_ms", "x"}, {"requests", 1}};
  run(calls);

  auto results = events_named("tool_result");
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i]["ok"], cases[i].ok) << cases[i].tool;

  const json totals = read_cell(args.usage_totals);
  EXPECT_EQ(totals["tools"], 2 + cases.size());
  // The times of the eight calls are summed, at least 160 ms, even though the calls overlap and
  // the phase itself takes less.
  EXPECT_GE(totals["tool_ms"].get<std::uint64_t>(), 20 * cases.size());
  EXPECT_EQ(totals["requests"], 1);

  auto traced = trace("tool_result");
  ASSERT_EQ(traced.size(), cases.size());
  EXPECT_EQ(keys_of(traced[0]), (std::vector<std::string>{"arguments", "chat", "elapsed_ms", "error_class", "fingerprint",
                                                          "importance", "kind", "name", "ok", "result", "seq", "ts"}));
  EXPECT_EQ(traced[0]["error_class"], "");
  EXPECT_EQ(traced[0]["fingerprint"], "");
  const std::string eff_args = core::json_compact(json{{"path", std::string(1300, 'p')}});
  EXPECT_EQ(traced[0]["arguments"], preview_cut(eff_args, 1200));
  EXPECT_EQ(traced[0]["result"], core::json_compact(*cases[0].result));
  // Index 6 is t_text. Its fingerprint is the hash of tool name, error class and lower-cased text
  // joined by bars, so failures differing only in letter case share one.
  const json& failed = traced[6];
  EXPECT_EQ(failed["error_class"], "not_found");
  EXPECT_EQ(failed["fingerprint"], core::fnv1a64_hex("t_text|not_found|boom: not found"));
  EXPECT_EQ(failed["result"], "Boom: Not Found");
  EXPECT_EQ(failed["importance"], context::looks_like_tool_error("t_text", eff_args, "Boom: Not Found", false));
  EXPECT_GE(failed["elapsed_ms"].get<std::uint64_t>(), 20u);
}

TEST_F(ToolPhaseTest, ResultTraceCutsALongResult) {
  exec->tools["big"] = {std::unexpected(std::string(2000, 'e')), 0ms};
  run({{"b", "big", "{}"}});
  auto traced = trace("tool_result");
  ASSERT_EQ(traced.size(), 1u);
  // The trace keeps 1800 characters of the result, while the fingerprint below is made from all
  // 2000 before the cut.
  EXPECT_EQ(traced[0]["result"], std::string(1800, 'e') + std::string(kPreviewMarker));
  // The fingerprint hashes only the first 4000 bytes.
  EXPECT_EQ(traced[0]["fingerprint"], core::fnv1a64_hex(("big|error|" + std::string(2000, 'e'))));
  // The limit of 4000 covers the joined string, prefix included: "t|c|" takes 4 bytes, so 3996 of
  // the 5000 letters are hashed.
  EXPECT_EQ(tool_failure_fingerprint("t", "c", std::string(5000, 'z')),
            core::fnv1a64_hex(("t|c|" + std::string(5000, 'z')).substr(0, 4000)));
}

// ---- 5. Incidents

TEST_F(ToolPhaseTest, IncidentsNeedAChatWithASafeId) {
  exec->tools["mcp_x"] = {std::unexpected(std::string("MCP server crashed")), 0ms};
  without_chat();
  run({{"1", "mcp_x", "{}"}});
  EXPECT_EQ(count_files(data / "incidents"), 0u);
  // A qualifying failure that could not be filed leaves the flag down, so the turn has not used up
  // its one incident.
  EXPECT_FALSE(state.incident_written);

  state.trace_chat_id = "../evil";
  run({{"2", "mcp_x", "{}"}});
  EXPECT_EQ(count_files(data / "incidents"), 0u);
  // These are the places "../evil" would lead to from the data folder and from its incidents
  // folder.
  EXPECT_FALSE(fs::exists(t / "home" / "evil"));
  EXPECT_FALSE(fs::exists(data / "evil"));

  // An ordinary error class writes none either.
  state = TurnState{};
  // The new state clears the incident flag, so the checks that follow are not decided by an
  // earlier failure. args.chat stays null: the trace id alone is enough for an incident.
  state.trace_chat_id = chat_id;
  exec->tools["plain"] = {std::unexpected(std::string("it broke")), 0ms};
  run({{"3", "plain", "{}"}});
  EXPECT_EQ(count_files(data / "incidents"), 0u);
  // The error class is taken from the message text, here http_403, and unlike the plain failure
  // above it qualifies.
  exec->tools["web"] = {std::unexpected(std::string("HTTP 403 Forbidden")), 0ms};
  run({{"4", "web", "{}"}});
  EXPECT_EQ(count_files(data / "incidents"), 1u);
  auto incidents = trace("incident");
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["reason"], "http_403");
}

// A folder the incident cannot be written to costs the turn nothing: one warning in the log,
// and no trace record pointing at a file that is not there.
TEST_F(ToolPhaseTest, AnUnwritableIncidentFolderOnlyWarns) {
  fs::create_directories(data);
  // A file under the folder's name makes the folder impossible to create, which works whatever
  // rights the test runs with.
  testing::write_text(data / "incidents", "a file where the folder should be");
  exec->tools["mcp_x"] = {std::unexpected(std::string("MCP server crashed")), 0ms};
  run({{"1", "mcp_x", "{}"}});
  // The model still gets the tool's own error; the trouble with the incident does not replace it.
  EXPECT_TRUE(content_of("1").find("MCP server crashed") != std::string::npos) << content_of("1");
  EXPECT_EQ(trace("tool_result").size(), 1u);
  EXPECT_TRUE(trace("incident").empty());
  const std::string log = testing::read_text(data / "logs" / "server.log");
  std::size_t warnings = 0;
  for (std::size_t at = log.find("incident not written"); at != std::string::npos;
       at = log.find("incident not written", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
}

// ---- 6. Images

TEST_F(ToolPhaseTest, DataUrlImageIsSavedForTheChat) {
  exec->tools["read_image"] = {json{{"image_uri", kPng}, {"w", 1}}, 0ms};
  run({{"i1", "read_image", "{}"}});
  auto imgs = events_named("chat_image");
  ASSERT_EQ(imgs.size(), 1u);
  EXPECT_EQ(keys_of(imgs[0]), (std::vector<std::string>{"name", "type", "uri", "url"}));
  EXPECT_EQ(imgs[0]["uri"], kPng);
  EXPECT_EQ(imgs[0]["name"], "read_image");
  const std::string url = imgs[0]["url"];
  const std::string prefix = "/api/chats/" + chat_id + "/images/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The last part of the address is the file's name in the project's image folder, so the test can
  // find the file without knowing how names are chosen.
  const fs::path saved = project / ".qyximages" / url.substr(prefix.size());
  ASSERT_TRUE(fs::exists(saved));
  const std::string bytes = testing::read_text(saved);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(read_cell(args.chat->chat_images), std::vector<std::string>{url});
  // No image data reaches the model; without vision there is no screenshot message.
  EXPECT_EQ(content_of("i1"), "{\"w\":1}");
  EXPECT_EQ(state.messages.size(), 1u);
  (void)kPngBase64;
}

TEST_F(ToolPhaseTest, ImagesOfARound) {
  const std::string svg = "data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=";
  // Four million characters of payload are over the size limit for a picture. The "too large" case
  // expects it to vanish without an event, a file or a screenshot message.
  const std::string huge = "data:image/png;base64," + std::string(4'000'000, 'A');
  struct Call {
    std::string tool;
    json value;
  };
  struct Case {
    std::string label;
    std::vector<Call> calls;
    bool vision;
    bool chat;
    std::vector<json> events;  // the chat_image events with "url" shown only as present/absent
    // Checked twice, as files in the image folder and as addresses in the chat's image list, so
    // the two must agree.
    std::size_t saved;
    std::size_t screenshot_images;  // 0: no screenshot message
  };
  const json with_url = "<saved>";
  const std::vector<Case> cases = {
      {"same url twice with vision", {{"take_screenshot", {{"image_uri", kPng}}}, {"take_screenshot", {{"image_uri", kPng}}}},
       true, true, {{{"name", "take_screenshot"}, {"uri", kPng}, {"url", with_url}}}, 1, 1},
      {"same url twice without vision",
       {{"take_screenshot", {{"image_uri", kPng}}}, {"screenshot_context", {{"image_uris", {kPng, 7, kPng}}}}}, false, true,
       {{{"name", "take_screenshot"}, {"uri", kPng}, {"url", with_url}},
        {{"name", "screenshot_context"}, {"uri", kPng}, {"url", with_url}},
        {{"name", "screenshot_context"}, {"uri", kPng}, {"url", with_url}}},
       3, 0},
      {"two urls with vision", {{"web_fetch", {{"image_uri", kPng}, {"image_uris", {svg}}}}}, true, true,
       {{{"name", "web_fetch"}, {"uri", kPng}, {"url", with_url}}, {{"name", "web_fetch"}, {"uri", svg}}}, 1, 2},
      {"too large", {{"take_screenshot", {{"image_uri", huge}}}}, true, true, {}, 0, 0},
      {"svg is not saved", {{"take_screenshot", {{"image_uri", svg}}}}, false, true, {{{"name", "take_screenshot"}, {"uri", svg}}},
       0, 0},
      {"not an image tool", {{"read_file", {{"image_uri", kPng}}}}, true, true, {}, 0, 0},
      {"web address from any tool", {{"web_search", {{"image_url", "https://x/a.png"}}}}, true, true,
       {{{"name", "web_search"}, {"url", "https://x/a.png"}}}, 0, 0},
      {"other schemes", {{"web_search", {{"image_url", "HTTP://x"}}}, {"web_search", {{"image_url", "ftp://x"}}}}, true, true,
       {}, 0, 0},
      {"no chat", {{"take_screenshot", {{"image_uri", kPng}}}}, false, false, {{{"name", "take_screenshot"}, {"uri", kPng}}}, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The number of saved files is checked per case, so pictures of the case before must be gone.
    fs::remove_all(project / ".qyximages");
    state = TurnState{};
    state.vision = c.vision;
    auto local = std::make_shared<ScriptedExecutor>();
    std::vector<llm::ToolCall> calls;
    // Calls of the same tool within a case return the same value.
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      calls.push_back({"c" + std::to_string(i), c.calls[i].tool, "{}"});
      local->tools[c.calls[i].tool] = {c.calls[i].value, 0ms};
    }
    services.executor = local;
    if (c.chat) {
      // A new handle starts with an empty image list but uses the same store and chat id, so the
      // list's size can be compared with this case's count.
      auto chat = std::make_shared<ChatHandle>();
      chat->chat_id = chat_id;
      chat->store = store;
      args.chat = chat;
    } else {
      args.chat = nullptr;
    }
    run(calls);
    auto imgs = events_named("chat_image");
    ASSERT_EQ(imgs.size(), c.events.size());
    for (std::size_t i = 0; i < imgs.size(); ++i) {
      json got = imgs[i];
      got.erase("type");
      // The saved file's name is not known beforehand, so a local address is replaced by a fixed
      // word. Web addresses are left alone and compared exactly.
      if (got.contains("url") && got["url"].get<std::string>().starts_with("/api/chats/")) got["url"] = with_url;
      EXPECT_EQ(got, c.events[i]) << i;
    }
    EXPECT_EQ(count_files(project / ".qyximages"), c.saved);
    EXPECT_EQ(args.chat ? read_cell(args.chat->chat_images).size() : 0u, c.saved);
    // The screenshot message is a user message placed after all tool messages, so the last message
    // tells whether there is one.
    const json& last = state.messages.back();
    if (c.screenshot_images == 0) {
      EXPECT_EQ(last["role"], "tool");
    } else {
      ASSERT_EQ(last["role"], "user");
      // One text part comes first, then one part per picture.
      ASSERT_EQ(last["content"].size(), 1 + c.screenshot_images);
      EXPECT_EQ(last["content"][0], (json{{"type", "text"}, {"text", kScreenshotText}}));
      EXPECT_EQ(last["content"][1], (json{{"type", "image_url"}, {"image_url", {{"url", kPng}}}}));
    }
    // The pictures collected for this round must be used up or dropped by its end, or the next
    // round would show them again.
    EXPECT_TRUE(state.round_images.empty());
    for (const auto& m : state.messages)
      if (m["role"] == "tool") {
        EXPECT_EQ(m["content"].get<std::string>().find("data:image"), std::string::npos);
      }
  }
}

// ---- 7. Result text

TEST_F(ToolPhaseTest, ResultCapSpillAndTruncation) {
  ScopedEnv cap("QYX_TOOL_RESULT_CAP", "2000");
  // The two quotes of the JSON string count: 1998 letters make exactly 2000 characters and stay
  // whole, and 1999 make 2001 and go over.
  exec->tools["at_cap"] = {json(std::string(1998, 'x')), 0ms};    // "…" is 2000 characters
  exec->tools["over_cap"] = {json(std::string(1999, 'y')), 0ms};  // 2001
  run({{"a", "at_cap", "{}"}, {"b", "over_cap", "{}"}});
  auto results = events_named("tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0]["spill"].is_null());
  EXPECT_EQ(content_of("a"), "\"" + std::string(1998, 'x') + "\"");
  const json spill = results[1]["spill"];
  ASSERT_TRUE(spill.is_object()) << results[1].dump();
  const std::string full = "\"" + std::string(1999, 'y') + "\"";
  EXPECT_EQ(testing::read_text(spill["path"].get<std::string>()), full);
  EXPECT_NE(spill["path"].get<std::string>().find("/tool_outputs/" + chat_id + "/"), std::string::npos);
  EXPECT_EQ(spill["chars"], 2001);
  EXPECT_NE(content_of("b"), full);
  // The shortened text has to name the address of the saved output, otherwise the model could not
  // ask for the rest.
  EXPECT_NE(content_of("b").find(spill["url"].get<std::string>()), std::string::npos) << content_of("b");
  auto log = read_cell(args.tool_events);
  EXPECT_EQ(log.back()["spill"], spill);

  // An unwritable data folder: the text is cut instead and the event has no spill.
  fs::remove_all(data);
  // A file in place of the data folder makes saving fail, so the phase must fall back to cutting
  // the text to the same cap.
  testing::write_text(data, "not a folder");
  run({{"c", "over_cap", "{}"}});
  results = events_named("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["spill"].is_null());
  EXPECT_EQ(content_of("c"), truncate_tool_result(full, 2000));
}

TEST_F(ToolPhaseTest, HintOnlyAfterFailures) {
  exec->tools["slow_fail"] = {std::unexpected(std::string("connection timeout reached")), 0ms};
  // Contains the same word as the failure above, but the call succeeded, so the hint must depend
  // on the outcome and not on the text alone.
  exec->tools["slow_ok"] = {json{{"note", "timeout happened earlier"}}, 0ms};
  run({{"f", "slow_fail", "{}"}, {"s", "slow_ok", "{}"}});
  const std::string text = core::json_compact(json{{"error", "connection timeout reached"}});
  const std::string hint = tool_error_hint("slow_fail", text);
  // Without this check an empty hint would let the comparison below test very little.
  ASSERT_FALSE(hint.empty());
  EXPECT_EQ(content_of("f"), text + "\n\n⚠ HINT: " + hint);
  EXPECT_EQ(content_of("s"), "{\"note\":\"timeout happened earlier\"}");
}

TEST_F(ToolPhaseTest, PreviewSettings) {
  // Far above the 30012 characters of the result, so the text is neither saved aside nor cut and
  // only the preview limits act on it.
  ScopedEnv cap("QYX_TOOL_RESULT_CAP", "200000");
  exec->tools["long"] = {json(std::string(30010, 'z')), 0ms};
  struct Case {
    const char* preview;
    const char* store;
    std::size_t preview_chars;
    std::size_t store_chars;
  };
  // Unset, empty or unreadable settings give 30000 for the event and 60000 for the log, while "0"
  // and "+7" are taken as numbers. The two limits are independent: "x" with "+5" gives 30000 and
  // 5.
  const std::vector<Case> cases = {{nullptr, nullptr, 30000, 60000}, {"0", "10", 0, 10}, {"x", "+5", 30000, 5},
                                   {"+7", "", 7, 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview ? c.preview : "<unset>");
    ScopedEnv p("QYX_TOOL_PREVIEW", c.preview);
    ScopedEnv s("QYX_TOOL_STORE", c.store);
    run({{"l", "long", "{}"}});
    const std::string context = content_of("l");
    auto results = events_named("tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["preview"], preview_cut(context, c.preview_chars));
    EXPECT_EQ(read_cell(args.tool_events).back()["preview"], preview_cut(context, c.store_chars));
    // Each case uses the id "l" again and content_of returns the first match, so the old message
    // has to go.
    state.messages.clear();
  }
  ScopedEnv p("QYX_TOOL_PREVIEW", "0");
  run({{"l", "long", "{}"}});
  // With a limit of 0 the preview is not empty: the marker alone shows that something was cut.
  EXPECT_EQ(events_named("tool_result")[0]["preview"], std::string(kPreviewMarker));
}

TEST_F(ToolPhaseTest, WithoutAChatOutputsSpillUnderUnknown) {
  ScopedEnv cap("QYX_TOOL_RESULT_CAP", "2000");
  without_chat();
  exec->tools["over_cap"] = {json(std::string(3000, 'y')), 0ms};
  run({{"b", "over_cap", "{}"}});
  auto results = events_named("tool_result");
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]["spill"].is_object());
  // The folder is normally named after the chat; with none it is "unknown", so the output is still
  // saved and can be found.
  EXPECT_NE(results[0]["spill"]["path"].get<std::string>().find("/tool_outputs/unknown/"), std::string::npos);
  EXPECT_FALSE(fs::exists(t / "traces" / (chat_id + ".jsonl")));
}

// ---- 8. Lessons in front of the result

TEST_F(ToolPhaseTest, LessonsBlockGoesInFrontOfTheText) {
  // Five lessons for grep, one for another tool, and one with no tool but a pattern that "Docker
  // ps" in the arguments meets. Later entries come first and four lines are used in all, so the
  // pattern lesson is followed by rules 5, 4 and 3, while rules 1 and 2 drop out.
  for (int i = 1; i <= 5; ++i) lessons.push_back({std::to_string(i), "grep", "", "docker rule " + std::to_string(i), 1});
  lessons.push_back({"6", "glob", "", "docker elsewhere", 1});
  lessons.push_back({"7", "", "\\bDock", std::string(300, 'r'), 1});
  exec->tools["grep"] = {std::unexpected(std::string("docker not reachable")), 0ms};
  run({{"g", "grep", "{\"q\":\"Docker ps\"}"}});
  const std::string text = core::json_compact(json{{"error", "docker not reachable"}});
  const std::string hint = tool_error_hint("grep", text);
  // The pattern lesson's 300 letters are cut to 260. The order is fixed: heading, lessons, result
  // text, then the hint if there is one.
  EXPECT_EQ(content_of("g"), std::string(kLessonsHead) + "- " + std::string(260, 'r') + "\n" +
                                 "- docker rule 5\n- docker rule 4\n- docker rule 3\n" + text +
                                 (hint.empty() ? "" : "\n\n⚠ HINT: " + hint));
}

// ---- 9. Vision and enrichment

TEST_F(ToolPhaseTest, VisionDescriptionOfReadImage) {
  FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  args.llm.api_base = fake.api_base();
  args.llm.model = "vm";
  state.vision = true;
  // The same picture under both keys must lead to one request, not two.
  exec->tools["read_image"] = {json{{"image_uri", kPng}, {"image_uris", {kPng}}}, 0ms};
  auto answer = [](std::string text) {
    return fc::plain_json({{"choices", {{{"message", {{"content", std::move(text)}}}}}}});
  };

  struct Case {
    const char* vision_enrich;
    json reply;
    int requests;
    json expected;  // the tool message's content
  };
  // A reply of blanks adds no field, and an HTTP error is reported inside the result. In these
  // cases only "0" turns the description off; "false" still sends the request.
  const std::vector<Case> cases = {
      {nullptr, answer("Текст: OK"), 1, {{"vision", "Текст: OK"}}},
      {"false", answer("  "), 1, json::object()},
      {nullptr, fc::status(500, "no"), 1, {{"vision_error", "vision http: 500 Internal Server Error"}}},
      {"0", answer("unused"), 0, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vision_enrich ? c.vision_enrich : "<unset>");
    ScopedEnv ve("QYX_VISION_ENRICH", c.vision_enrich);
    ASSERT_TRUE(fake.set_chat({c.reply}));
    // Reset for each case so that requests() lists this case's requests alone.
    ASSERT_TRUE(fake.reset());
    state.messages.clear();
    run({{"r", "read_image", "{}"}});
    EXPECT_EQ(*core::parse_json(content_of("r")), c.expected);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), static_cast<std::size_t>(c.requests));
    if (c.requests) {
      EXPECT_EQ(reqs[0]["json"]["stream"], false);
      EXPECT_EQ(reqs[0]["json"]["messages"][0]["content"][0]["text"], kVisionPrompt);
      EXPECT_EQ(reqs[0]["json"]["messages"][0]["content"][1]["image_url"]["url"], kPng);
    }
    auto results = events_named("tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["ok"], true);  // a failed description leaves the flag alone
    state.round_images.clear();
  }
}

TEST_F(ToolPhaseTest, EnrichmentByMode) {
  std::vector<std::string> seen_tools;
  // The checks inside run while the phase is working: the function must receive the arguments
  // already parsed and the result with its picture field removed. The captured locals are safe to
  // refer to because run() returns before they go away.
  services.enrich = [&](const std::string& tool, const std::string& project_path, const json& arguments, const json& result,
                        const hub::HubDispatchPtr&) -> std::optional<std::string> {
    seen_tools.push_back(tool);
    EXPECT_EQ(project_path, project.string());
    EXPECT_EQ(arguments, (json{{"q", 1}}));
    EXPECT_FALSE(result.contains("image_uri"));
    return "facts about " + tool;
  };
  exec->tools["grep"] = {json{{"hits", 2}, {"image_uri", "data:x"}}, 0ms};
  struct Case {
    const char* mode;
    bool enriched;
    bool shadow_line;
  };
  // Shadow mode calls the function but writes its outcome to a log line instead of the result, so
  // the model sees the plain value. "AUTO" enriches just as "on" and an unset variable do.
  const std::vector<Case> cases = {{nullptr, true, false}, {"on", true, false}, {"AUTO", true, false},
                                   {"shadow", false, true}, {"off", false, false}};
  const fs::path shadow_log = data / "logs" / "enrich.jsonl";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "<unset>");
    // The file's existence is the check, so a line left by another case would mislead it.
    fs::remove(shadow_log);
    ScopedEnv mode("QYX_ENRICH", c.mode);
    state.messages.clear();
    run({{"g", "grep", "{\"q\":1}"}});
    json expected = {{"hits", 2}};
    if (c.enriched) expected["enrich"] = "facts about grep";
    EXPECT_EQ(*core::parse_json(content_of("g")), expected);
    EXPECT_EQ(fs::exists(shadow_log), c.shadow_line);
    if (c.shadow_line) {
      EXPECT_EQ(read_jsonl(shadow_log).size(), 1u);
    }
    events();
  }
  // A failed call has no value to enrich.
  exec->tools["bad"] = {std::unexpected(std::string("nope")), 0ms};
  // Forget the calls of the loop, so that an empty list means the failed call did not reach the
  // function.
  seen_tools.clear();
  run({{"b", "bad", "{\"q\":1}"}});
  EXPECT_TRUE(seen_tools.empty());
}

TEST_F(ToolPhaseTest, NullResultBecomesTheEnrichObjectAndOtherValuesStayAsTheyAre) {
  services.enrich = [](const std::string& tool, const std::string&, const json&, const json&,
                       const hub::HubDispatchPtr&) -> std::optional<std::string> { return "Инсайды:\n" + tool; };
  exec->tools["nothing"] = {json(nullptr), 0ms};
  // An array has no place for an extra field, so the text the function returns is dropped and the
  // value stays "[1]". The null result has nothing to lose and is replaced by an object holding
  // the text.
  exec->tools["list"] = {json::array({1}), 0ms};
  run({{"n", "nothing", "{}"}, {"l", "list", "{}"}});
  EXPECT_EQ(*core::parse_json(content_of("n")), (json{{"enrich", "Инсайды:\nnothing"}}));
  EXPECT_EQ(content_of("l"), "[1]");
}

TEST_F(ToolPhaseTest, WeightAndTraceSeeTheResultWithoutItsPictures) {
  // Base64 letters that spell an error word must not weigh the result up.
  const std::string picture = std::string("data:image/png;base64,") + "ErrorFailedTraceback/" + std::string(3000, 'A');
  exec->tools["screenshot_context"] = {json{{"image_uri", picture}, {"title", "page"}}, 0ms};
  run({{"s", "screenshot_context", "{}"}});
  auto traced = trace("tool_result");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0]["result"], "{\"title\":\"page\"}");
  EXPECT_EQ(traced[0]["importance"], 1);
  // Weighing the stripped text must give the same number, which shows that the picture was removed
  // before the weight was worked out.
  EXPECT_EQ(traced[0]["importance"], context::looks_like_tool_error("screenshot_context", "{}", "{\"title\":\"page\"}", true));
}

TEST_F(ToolPhaseTest, ImagesOfAChatWithoutAProjectGoToTheDataFolder) {
  args.project_path.clear();
  const fs::path cwd = fs::current_path();
  fs::create_directories(t / "cwd");
  // With an empty project path a relative folder would land in the current directory, so the test
  // moves to an empty one where any stray file shows up.
  fs::current_path(t / "cwd");
  exec->tools["read_image"] = {json{{"image_uri", kPng}}, 0ms};
  run({{"i1", "read_image", "{}"}});
  // Restored before the first ASSERT, which could leave the test early and keep the process in a
  // folder that belongs to the temporary directory.
  fs::current_path(cwd);
  auto imgs = events_named("chat_image");
  ASSERT_EQ(imgs.size(), 1u);
  const std::string url = imgs[0]["url"];
  const std::string name = url.substr(url.rfind('/') + 1);
  EXPECT_TRUE(fs::exists(data / "chat_images" / safe_file_part(chat_id) / name)) << url;
  EXPECT_EQ(count_files(t / "cwd"), 0u);
}

TEST_F(ToolPhaseTest, SavedOutputsStayWithinTheirBudgetOldestFirst) {
  home.env.set("QYX_TOOL_RESULT_CAP", "2000");
  const fs::path dir = data / "tool_outputs" / "old";
  fs::create_directories(dir);
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    testing::write_text(dir / ("f" + std::to_string(i) + ".log"), std::string(4000, 'o'));
    // Sets the ages to 10, 9 and 8 hours, so f0 is the oldest; files written in quick succession
    // might otherwise carry times too close to order.
    fs::last_write_time(dir / ("f" + std::to_string(i) + ".log"), now - std::chrono::hours(10 - i));
  }
  home.env.set("QYX_TOOL_OUTPUTS_MAX_BYTES", "10000");
  exec->tools["big"] = {json{{"text", std::string(5000, 'b')}}, 0ms};
  run({{"b", "big", "{}"}});
  // 12000 old bytes and the new ~5000: the two oldest go, the newest old one and the new stay.
  EXPECT_FALSE(fs::exists(dir / "f0.log"));
  // The saved JSON has 5011 bytes, so the total of 17011 falls to 13011 without f0 and to 9011
  // without f1, which is within 10000, and the removal stops there.
  EXPECT_FALSE(fs::exists(dir / "f1.log"));
  EXPECT_TRUE(fs::exists(dir / "f2.log"));
  auto spill = events_named("tool_result").at(0)["spill"];
  ASSERT_TRUE(spill.is_object());
  EXPECT_TRUE(fs::exists(spill["path"].get<std::string>()));
  EXPECT_EQ(spill["structure"], "object(1){text}");
  EXPECT_EQ(spill["format"], "json");
  // A budget of one byte leaves room for neither remaining file, so f2 and the new output both go,
  // and the return value counts the files removed.
  EXPECT_EQ(prune_tool_outputs(data, 1), 2u);
}

// ---- 10. Result records

TEST_F(ToolPhaseTest, ResultEventLogMessageAndOneResumeSavePerMessage) {
  // Two messages are there beforehand, so the saved conversation has 3 entries after the first
  // tool message and 4 after the second.
  state.messages = {{{"role", "system"}, {"content", "s"}}, {{"role", "assistant"}, {"content", ""}}};
  std::vector<std::size_t> saved_before;
  services.enrich = [&](const std::string&, const std::string&, const json&, const json&,
                        const hub::HubDispatchPtr&) -> std::optional<std::string> {
    auto chat = store::load_chat(*store, chat_id);
    // Reads the chat as stored at that moment, not the state in memory. The value 999 marks a
    // failed load, so it cannot be taken for an empty conversation.
    saved_before.push_back(chat ? chat->resume_messages.size() : 999);
    return std::nullopt;
  };
  exec->tools["edit_file"] = {json{{"ok", true}, {"edits", {{{"path", "a"}}}}, {"diff", "--- a"}}, 0ms};
  exec->tools["grep"] = {json{{"hits", 0}}, 0ms};
  exec->tools["glob"] = {json{{"files", json::array()}}, 0ms};
  run({{"e", "edit_file", "{}"}, {"g", "grep", "{}"}, {"l", "glob", "{}"}});

  // Before each result's enrichment the previous tool message had been saved.
  EXPECT_EQ(saved_before, (std::vector<std::size_t>{0, 3, 4}));
  auto chat = store::load_chat(*store, chat_id);
  ASSERT_TRUE(chat);
  // The save covers the whole conversation, including the system and assistant messages that were
  // there before the phase.
  EXPECT_EQ(chat->resume_messages, state.messages);
  ASSERT_EQ(state.messages.size(), 5u);
  EXPECT_EQ(state.messages[2], (json{{"role", "tool"}, {"tool_call_id", "e"},
                                     {"content", core::json_compact(*exec->tools["edit_file"].result)}}));

  auto results = events_named("tool_result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(keys_of(results[0]), (std::vector<std::string>{"diff", "edits", "elapsed_ms", "id", "name", "ok", "preview",
                                                           "spill", "ts", "type"}));
  EXPECT_EQ(results[0]["edits"], (json{{{"path", "a"}}}));
  EXPECT_EQ(results[0]["diff"], "--- a");
  EXPECT_EQ(results[0]["id"], "e");
  EXPECT_EQ(results[0]["name"], "edit_file");
  // The keys are present on every result event and null when the tool gave no such value, so a
  // reader need not test for them.
  EXPECT_TRUE(results[1]["edits"].is_null());
  EXPECT_TRUE(results[1]["diff"].is_null());
  EXPECT_EQ(results[1]["preview"], "{\"hits\":0}");

  auto log = read_cell(args.tool_events);
  ASSERT_EQ(log.size(), 6u);
  // The log entry has no edits or diff, unlike the event for the same call, and its "kind" stands
  // where the event has "type".
  EXPECT_EQ(keys_of(log[3]), (std::vector<std::string>{"elapsed_ms", "id", "kind", "name", "ok", "preview", "spill", "ts"}));
  EXPECT_EQ(log[3]["kind"], "result");
  EXPECT_EQ(log[3]["id"], "e");
  EXPECT_EQ(log[4]["preview"], "{\"hits\":0}");

  // Without a chat nothing is saved and the phase still fills the conversation.
  without_chat();
  run({{"x", "grep", "{}"}});
  EXPECT_EQ(state.messages.size(), 6u);
  // The conversation in memory grew to 6 messages while the stored one still has the 5 from the
  // earlier round.
  EXPECT_EQ(store::load_chat(*store, chat_id)->resume_messages.size(), 5u);
}

}  // namespace
}  // namespace qyx::agent
