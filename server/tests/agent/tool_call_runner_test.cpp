// One tool call through the runner with a fake executor that records its calls: refusals,
// argument handling, the read_file and run_command pre-checks, the tool time-out, and the
// sub-agent event drain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "agent/tool_call_runner.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::agent {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How a fake tool behaves.
enum class Behave { Answer, WaitForStop, Sleep300 };

// Stands in for the real tools and records a call before acting on it, so a test can see through
// count() that a tool has started while it is still blocked. The behaviour is fixed for the whole
// life of the object.
class FakeExecutor : public ToolExecutor {
 public:
  explicit FakeExecutor(Behave b = Behave::Answer) : behave(b) {}

  std::optional<ToolResult> dispatch_tool_call(std::string_view name, std::string_view arguments,
                                               const ToolExecContext& ctx, std::stop_token stop) override {
    {
      // The inner scope releases the mutex before the switch. If it were held through the wait
      // below, count() would block in DroppedTurnStopsTheTool and the stop it leads to would not
      // be requested.
      std::lock_guard lk(mu);
      calls.push_back({std::string(name), std::string(arguments), ctx.yolo});
    }
    switch (behave) {
      case Behave::Answer:
        return json{{"ran", true}};
      case Behave::Sleep300:
        std::this_thread::sleep_for(300ms);
        return json{{"ran", true}};
      case Behave::WaitForStop: {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        // The predicate is false on purpose, so a notification or spurious wake-up cannot end the
        // wait; a stop request or the 60 s limit does. That limit keeps a runner that forgets to
        // request the stop from hanging the test for good.
        cv.wait_for(lk, stop, 60s, [] { return false; });
        // Tells a real stop request apart from the 60 s limit running out, which would leave the
        // flag false.
        stopped = stop.stop_requested();
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  struct Call {
    std::string name;
    std::string arguments;
    bool yolo;
  };
  std::size_t count() {
    std::lock_guard lk(mu);
    return calls.size();
  }

  Behave behave;
  std::mutex mu;
  std::vector<Call> calls;
  // Atomic because the tool may set it on another thread after run_tool_call has already returned
  // its outcome.
  std::atomic<bool> stopped{false};
};

ToolCallTask task_of(std::string name, std::string arguments, std::uint64_t timeout = 300) {
  ToolCallTask t;
  t.call = {"call_1", std::move(name), std::move(arguments)};
  t.timeout_secs = timeout;
  return t;
}

// Polls up to 2000 times at 5 ms, so at least 10 s before giving up. It is needed where the runner
// may answer before the tool has noticed its stop; the final read returns false if the flag was
// not set in time.
bool wait_for_flag(const std::atomic<bool>& flag) {
  for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(5ms);
  return flag;
}

TEST(ToolCallRunner, ArgumentsAndPreChecks) {
  testing::TempDir dir;
  testing::write_text(dir / "present.txt", "x");
  const std::string present = (dir / "present.txt").string();
  const std::string missing = (dir / "absent.txt").string();

  // The answer expected in place of a run for a destructive command. It is a value with ok true
  // and needs_confirmation, not an error. The command in it is trimmed: the row with a no-break
  // space before and a line feed after gives "rm -rf x".
  const json gate = {{"command", "rm -rf x"},
                     {"hint", kConfirmHint},
                     {"needs_confirmation", true},
                     {"ok", true},
                     {"reason", "удаление рекурсивно"},
                     {"suggestion", {{"cmd", "rm -rf x"}, {"kind", "ps1"}}}};
  struct Case {
    const char* label;
    std::string name;
    std::string arguments;
    std::optional<std::string> executor_got;  // nothing: the executor is not called
    std::string outcome_arguments;
    std::optional<json> value;  // the outcome when not the executor's answer
  } cases[] = {
      {"empty", "any_tool", "", "{}", "{}", {}},
      {"sorted keys", "any_tool", R"({"b":1, "a":2})", R"({"a":2,"b":1})", R"({"a":2,"b":1})", {}},
      {"powershell auto", "run_command", R"({"cmd":" Get-ChildItem | Select-Object Name ","kind":"CMD"})",
       R"({"assist_note":"shell auto-detected: PowerShell","cmd":" Get-ChildItem | Select-Object Name ","kind":"ps1"})",
       R"({"assist_note":"shell auto-detected: PowerShell","cmd":" Get-ChildItem | Select-Object Name ","kind":"ps1"})",
       {}},
      {"powershell no kind", "run_command", R"({"cmd":"Get-Process"})",
       R"({"assist_note":"shell auto-detected: PowerShell","cmd":"Get-Process","kind":"ps1"})",
       R"({"assist_note":"shell auto-detected: PowerShell","cmd":"Get-Process","kind":"ps1"})", {}},
      {"bash kept", "run_command", R"({"kind":"bash","cmd":"Get-ChildItem | Select-Object Name"})",
       R"({"cmd":"Get-ChildItem | Select-Object Name","kind":"bash"})",
       R"({"cmd":"Get-ChildItem | Select-Object Name","kind":"bash"})", {}},
      {"destructive", "run_command", R"({"cmd":"\u00a0rm -rf x\n"})", {}, R"({"cmd":"\u00a0rm -rf x\n"})", gate},
      {"confirm as text", "run_command", R"({"cmd":"rm -rf x","confirm":"true"})", {},
       R"({"cmd":"rm -rf x","confirm":"true"})", gate},
      {"confirm true", "run_command", R"({"confirm":true,"cmd":"rm -rf x"})", R"({"cmd":"rm -rf x","confirm":true})",
       R"({"cmd":"rm -rf x","confirm":true})", {}},
      {"read_file present", "read_file", json{{"path", present}}.dump(), json{{"path", present}}.dump(),
       json{{"path", present}}.dump(), {}},
      {"read_file missing", "read_file", json{{"path", missing}}.dump(), {}, json{{"path", missing}}.dump(),
       json{{"error", "file not found"},
            {"hint", "Если есть похожий путь — открой его; иначе уточни путь."},
            {"ok", false},
            {"path", missing},
            {"suggestions", json::array()}}},
  };
  for (const auto& c : cases) {
    // A fresh executor for each row, so the call count starts at zero and calls[0] belongs to this
    // row.
    auto exec = std::make_shared<FakeExecutor>();
    auto out = run_tool_call(task_of(c.name, c.arguments), exec);
    EXPECT_EQ(out.id, "call_1") << c.label;
    EXPECT_EQ(out.name, c.name) << c.label;
    EXPECT_EQ(out.arguments, c.outcome_arguments) << c.label;
    // Pre-check answers are values too, so this holds for both branches; it must stop the test
    // here because the lines below dereference the outcome.
    ASSERT_TRUE(out.outcome.has_value()) << c.label;
    if (c.executor_got) {
      // An assertion that ends the test, since calls[0] does not exist if the tool was not called.
      ASSERT_EQ(exec->count(), 1u) << c.label;
      EXPECT_EQ(exec->calls[0].name, c.name) << c.label;
      EXPECT_EQ(exec->calls[0].arguments, *c.executor_got) << c.label;
      EXPECT_FALSE(exec->calls[0].yolo) << c.label;  // a model's confirm grants nothing
      // The parentheses around the initializer list matter: with json{...} alone the macro would
      // split its arguments at the comma.
      EXPECT_EQ(*out.outcome, json({{"ran", true}})) << c.label;
    } else {
      EXPECT_EQ(exec->count(), 0u) << c.label;
      EXPECT_EQ(*out.outcome, *c.value) << c.label;
    }
  }
}

TEST(ToolCallRunner, BrokenArgumentsAreToldAsInvalidJsonWithTheirOffset) {
  const std::string cut = R"({"path": "/p/x.py", "limit": 20)";
  // Offsets count bytes from 1. The cut object is 31 bytes long and ends where a closing brace is
  // due, so the parser stops at 31 of 31. In "not json" the n could begin null, and the o at byte
  // 2 rules that out. In the last row the line feed counts as a byte, and the brace at byte 11
  // stands where the e of true should be.
  struct Case {
    std::string arguments;
    std::string offset;  // where the parser stopped, as told
  } cases[] = {{cut, "(байт 31 из 31)"}, {"not json", "(байт 2 из 8)"}, {"{\"a\":\n tru}", "(байт 11 из 11)"}};
  for (const auto& c : cases) {
    auto exec = std::make_shared<FakeExecutor>();
    auto out = run_tool_call(task_of("read_file", c.arguments), exec);
    EXPECT_EQ(exec->count(), 0u) << c.arguments;
    EXPECT_EQ(out.arguments, c.arguments);
    // Broken JSON is an error, unlike a missing file, which comes back as a value with ok false.
    ASSERT_FALSE(out.outcome.has_value()) << c.arguments;
    const std::string& text = out.outcome.error();
    EXPECT_TRUE(text.starts_with("bad arguments json: ")) << text;
    EXPECT_NE(text.find(c.offset), std::string::npos) << text;
    EXPECT_NE(text.find("не валидный JSON"), std::string::npos) << text;
    // The model must not be told that path is missing when the real trouble is the syntax: the
    // first row does contain a path.
    EXPECT_EQ(text.find("нужен path"), std::string::npos) << text;
  }
}

TEST(ToolCallRunner, RefusalNeverTouchesTheTool) {
  auto exec = std::make_shared<FakeExecutor>();
  auto task = task_of("run_command", R"({"cmd": "ls"})");
  task.refusal = "tool budget exhausted";
  auto out = run_tool_call(std::move(task), exec);
  EXPECT_EQ(out.outcome, ToolResult(std::unexpected(std::string("tool budget exhausted"))));
  // The space after the colon survives, which shows that a refused call skips the re-serialising
  // that other calls go through.
  EXPECT_EQ(out.arguments, R"({"cmd": "ls"})");
  EXPECT_LT(out.elapsed_ms, 1000u);
  EXPECT_EQ(exec->count(), 0u);
}

// The tool would wait 60 s by itself, so an outcome within 20 s with the 1 s limit shows that the
// runner ended the wait. The lower bound of 900 ms leaves some room for timer rounding.
TEST(ToolCallRunner, TimeOutStopsTheTool) {
  auto exec = std::make_shared<FakeExecutor>(Behave::WaitForStop);
  auto out = run_tool_call(task_of("slow", "{}", 1), exec);
  EXPECT_EQ(out.outcome, ToolResult(std::unexpected(std::string("timeout: tool превысил 1s"))));
  EXPECT_GE(out.elapsed_ms, 900u);
  EXPECT_LT(out.elapsed_ms, 20000u);
  // The outcome may be ready before the tool wakes up, so the flag is polled and not read once.
  EXPECT_TRUE(wait_for_flag(exec->stopped));
}

// Zero is a real limit, not a sign for "no limit": a tool that answers at once still gets its
// answer through, and one that waits is timed out with 0s in the message.
TEST(ToolCallRunner, ZeroTimeOutLetsOnlyAnImmediateAnswerThrough) {
  auto quick = std::make_shared<FakeExecutor>(Behave::Answer);
  auto ok = run_tool_call(task_of("quick", "{}", 0), quick);
  EXPECT_EQ(ok.outcome, ToolResult(json{{"ran", true}}));

  auto waiting = std::make_shared<FakeExecutor>(Behave::WaitForStop);
  auto out = run_tool_call(task_of("slow", "{}", 0), waiting);
  EXPECT_EQ(out.outcome, ToolResult(std::unexpected(std::string("timeout: tool превысил 0s"))));
  EXPECT_LT(out.elapsed_ms, 10000u);
  EXPECT_TRUE(waiting->stopped);
}

TEST(ToolCallRunner, HugeTimeOutsNeverExpire) {
  // Limits that would overflow if turned carelessly into a deadline. Signed 64-bit nanoseconds
  // hold at most 9'223'372'036 whole seconds, so adding that to a current time can pass the end,
  // and larger values do not fit even by themselves. A wrapped deadline would lie in the past and
  // look expired.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t secs : {kMax, kMax / 2, std::uint64_t{9'223'372'036}, std::uint64_t{9'000'000'000}}) {
    // The 300 ms sleep is what makes the test tell: an immediate answer gets through even a zero
    // limit, as the test above shows, and so would hide a wrapped deadline.
    auto exec = std::make_shared<FakeExecutor>(Behave::Sleep300);
    auto out = run_tool_call(task_of("slow", "{}", secs), exec);
    EXPECT_EQ(out.outcome, ToolResult(json{{"ran", true}})) << secs;
    EXPECT_GE(out.elapsed_ms, 250u) << secs;
  }
}

TEST(ToolCallRunner, DroppedTurnStopsTheTool) {
  auto exec = std::make_shared<FakeExecutor>(Behave::WaitForStop);
  std::stop_source turn;
  // Requests the stop only after the tool has recorded its call. An earlier request could end the
  // turn before the tool had started, and then the stopped flag would have nobody to set it.
  std::thread canceller([&] {
    while (exec->count() == 0) std::this_thread::sleep_for(5ms);
    turn.request_stop();
  });
  auto out = run_tool_call(task_of("slow", "{}"), exec, turn.get_token());
  canceller.join();
  // The default limit of 300 s is far off, so the text must be "cancelled" and not the time-out
  // message.
  EXPECT_EQ(out.outcome, ToolResult(std::unexpected(std::string("cancelled"))));
  EXPECT_TRUE(wait_for_flag(exec->stopped));
}

TEST(ToolCallRunner, PoolWithoutThreadsFailsTheCallWithItsReason) {
  // This thread starter refuses every request, so the pool stays at zero threads. The call must
  // then fail with the starter's reason behind the "tool executor failed: " prefix, without
  // waiting for a worker that cannot come.
  rt::BlockingPool pool(4, 50ms, [](std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("cannot start a thread: Resource temporarily unavailable"));
  });
  auto exec = std::make_shared<FakeExecutor>();
  auto out = run_tool_call(task_of("any_tool", "{}"), exec, {}, pool);
  EXPECT_EQ(out.outcome, ToolResult(std::unexpected(
                             std::string("tool executor failed: cannot start a thread: Resource temporarily unavailable"))));
  EXPECT_EQ(out.id, "call_1");
  EXPECT_EQ(exec->count(), 0u);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(EventDrain, SubAgentSendsNeverBlock) {
  // Runs the same load against both ways of emptying the channel: the detached drain, which gives
  // the test nothing to wait on, and the plain one, whose end is checked through a future.
  for (bool detached : {false, true}) {
    auto [tx, rx] = llm::make_event_channel(llm::kSubagentEventCapacity);
    std::future<void> drained;
    if (detached)
      spawn_event_drain(std::move(rx));
    else
      drained = std::async(std::launch::async, [rx = std::move(rx)]() mutable { drain_event_channel(std::move(rx)); });
    auto sender = std::async(std::launch::async, [tx = std::move(tx)]() mutable {
      int sent = 0;
      // Counts the sends that were accepted, so a total of 200 means that none was refused, not
      // merely that the loop ended.
      for (int i = 0; i < 200; ++i) sent += llm::send_event(tx, "status", {{"i", i}}) ? 1 : 0;
      // Lets go of the sending end before the count is returned; the plain drain is expected to
      // finish once no more events can arrive.
      tx.reset();
      return sent;
    });
    ASSERT_EQ(sender.wait_for(20s), std::future_status::ready) << detached;
    EXPECT_EQ(sender.get(), 200) << detached;
    if (!detached) {
      EXPECT_EQ(drained.wait_for(20s), std::future_status::ready);
    }
  }
}

}  // namespace
}  // namespace qyx::agent
