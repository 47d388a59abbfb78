// Approvals: which command jobs wait, the announcement, the decision through the map, refusal
// on false, on time-out and on stop, and that yolo in any form skips the wait.
#include <future>
#include <thread>

#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tools/approvals.hpp"

namespace qyx::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScopedEnv;
using testing::ToolExec;

TEST(ApprovalNeeded, PatternsAndSwitch) {
  ScopedEnv on("QYX_APPROVALS", "1");
  struct Case {
    const char* job;
    const char* cmd;
    std::optional<std::string> reason;
  } cases[] = {
      {"local_exec", "Remove-Item -Recurse x", "опасная команда: remove-item -recurse"},
      {"local_exec", "REMOVE-ITEM -RECURSE x", "опасная команда: remove-item -recurse"},
      {"local_exec", "git push --force; rm -rf x", "опасная команда: rm -rf"},
      {"run_command", "git reset --hard HEAD", "опасная команда: git reset --hard"},
      {"local_exec", "echo DROP TABLE users", "опасная команда: drop table"},
      {"local_exec", "clang-format", std::nullopt},
      {"local_exec", "ls -la", std::nullopt},
      {"local_fs", "rm -rf x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_needed(c.job, {{"cmd", c.cmd}}), c.reason) << c.cmd;
  // Only the exact value "1" turns approvals on; "true" and a "1" with a leading space leave them
  // off.
  for (const char* off : {"true", "0", " 1"}) {
    ScopedEnv v("QYX_APPROVALS", off);
    EXPECT_FALSE(approval_needed("local_exec", {{"cmd", "rm -rf x"}})) << off;
  }
}

// A gated call blocks until it is decided, so it runs on a second thread while the test's thread
// takes the event, reads the token and decides.
struct Approvals : ToolExec {
  ScopedEnv on{"QYX_APPROVALS", "1"};

  // The next approval event's data.
  json next_event() {
    // When no event comes within 10 s the result is a null json, and reading a string token from
    // it throws, so the test fails instead of going on with an empty token.
    auto ev = take_event(events_rx, 10s);
    if (!ev) return {};
    EXPECT_EQ(ev->name, "approval");
    return json::parse(ev->data);
  }
  std::future<agent::ToolResult> call_async(std::string name, json args, std::stop_token stop = {}) {
    // The arguments are captured by value because the call outlives this function.
    // std::launch::async is needed: a deferred call would start only at get(), and next_event()
    // would wait for an event nobody sends.
    return std::async(std::launch::async, [this, name, args, stop] { return call(name, args, stop); });
  }
};

TEST_F(Approvals, RefusedAllowedAndAnsweredOnce) {
  auto refused = call_async("local_exec", {{"cmd", "Remove-Item -Recurse x"}});
  json ev = next_event();
  const std::string token = ev.value("token", "");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(ev, (json{{"command", "Remove-Item -Recurse x"},
                      {"reason", "опасная команда: remove-item -recurse"},
                      {"token", token},
                      {"tool", "local_exec"},
                      {"type", "approval"}}));
  // The event is out and the call still waits, so exactly one entry is pending.
  EXPECT_EQ(pending_approvals(), 1u);
  EXPECT_TRUE(decide_approval(token, false));
  EXPECT_EQ(refused.get().error(), "отклонено пользователем: опасная команда: remove-item -recurse");
  // A late yes cannot turn a refusal around, because the token is already spent.
  EXPECT_FALSE(decide_approval(token, true));
  EXPECT_EQ(hub->jobs().size(), 0u);

  hub->answer("local_exec", json{{"ran", true}});
  auto allowed = call_async("local_exec", {{"cmd", "rm -rf build"}});
  EXPECT_TRUE(decide_approval(next_event()["token"], true));
  EXPECT_EQ(allowed.get().value(), (json{{"ran", true}}));
  EXPECT_EQ(hub->count("local_exec"), 1u);
  EXPECT_EQ(pending_approvals(), 0u);
}

// The command need not be in a cmd argument: git_rollback is judged by the reset it stands for,
// job_start by the cmd nested in its args, and run_python by its code text.
TEST_F(Approvals, EveryCommandJobIsGated) {
  struct Case {
    const char* tool;
    json args;
    const char* reason;
  } cases[] = {
      {"git_rollback", {{"ref", "HEAD~1"}}, "опасная команда: git reset --hard"},
      {"job_start", {{"args", {{"cmd", "rm -rf x"}}}}, "опасная команда: rm -rf"},
      {"run_python", {{"code", "os.system('rm -rf /tmp/x')"}}, "опасная команда: rm -rf"},
      {"run_command", {{"cmd", "shutdown now"}}, "опасная команда: shutdown"},
  };
  // One call at a time, as all of them announce on the same channel and the next event must belong
  // to this tool.
  for (const auto& c : cases) {
    auto f = call_async(c.tool, c.args);
    json ev = next_event();
    EXPECT_EQ(ev["reason"], c.reason) << c.tool;
    EXPECT_EQ(ev["tool"], c.tool);
    EXPECT_TRUE(decide_approval(ev["token"], false));
    EXPECT_EQ(f.get().error(), std::string("отклонено пользователем: ") + c.reason) << c.tool;
  }
  EXPECT_EQ(hub->jobs().size(), 0u);
  // A refused job_start must not leave a background job in the list either.
  EXPECT_TRUE(jobs->list().empty());
}

TEST_F(Approvals, UndecidedOrStoppedWaitsLeaveNoEntry) {
  json args{{"cmd", "rm -rf x"}};
  // This wait runs on the test's own thread with its own channel, whose buffer keeps the event
  // until it is read after the time-out.
  auto [tx, rx] = llm::make_event_channel(4);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_approval("local_exec", args, "r", tx, {}, 300ms), ApprovalDecision::Refused);
  // Shows that the refusal came from waiting out the 300 ms and not from an early return.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // No waiting needed: the announcement was sent before the wait ended.
  auto ev = take_event(rx, 0ms);
  ASSERT_TRUE(ev);
  EXPECT_EQ(pending_approvals(), 0u);
  EXPECT_FALSE(decide_approval(json::parse(ev->data)["token"], true));

  std::stop_source stop;
  auto f = call_async("local_exec", args, stop.get_token());
  // Taking the event first makes sure the stop hits a call that is already waiting for its answer.
  // It then ends with "<stopped>" and not with the refusal text.
  const std::string token = next_event()["token"];
  stop.request_stop();
  EXPECT_EQ(f.get().error(), "<stopped>");
  EXPECT_EQ(pending_approvals(), 0u);
  EXPECT_FALSE(decide_approval(token, true));

  // A closed stream does not skip the wait.
  auto [tx2, rx2] = llm::make_event_channel(4);
  { auto drop = std::move(rx2); }
  EXPECT_EQ(wait_for_approval("local_exec", args, "r", tx2, {}, 100ms), ApprovalDecision::Refused);
}

// Each switch is tried alone, with the one before it put back. The calls run on this thread with
// nobody to decide, so a gate left closed would hold the test up until the wait ends in a refusal.
TEST_F(Approvals, YoloInAnyFormSkipsTheWait) {
  json args{{"cmd", "rm -rf x"}};
  ctx.yolo = true;
  EXPECT_TRUE(call("local_exec", args));
  ctx.yolo = false;
  ctx.super_mode = true;
  EXPECT_TRUE(call("local_exec", args));
  ctx.super_mode = false;
  {
    ScopedEnv y("QYX_YOLO", "1");
    EXPECT_TRUE(call("local_exec", args));
  }
  {
    // Not a form of yolo: any value but "1" switches approvals off altogether.
    ScopedEnv off("QYX_APPROVALS", "true");
    EXPECT_TRUE(call("local_exec", args));
  }
  EXPECT_EQ(hub->count("local_exec"), 4u);
  // The calls have all returned, so an event sent by one of them would already be in the channel.
  EXPECT_FALSE(take_event(events_rx, 0ms));
}

}  // namespace
}  // namespace qyx::tools
