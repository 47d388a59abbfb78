// One tool call of a round, from the model's request to its outcome: a refusal decided
// beforehand, argument parsing, the read_file and run_command pre-checks, and the executor run
// under the tool time-out. Also the drain that swallows a sub-agent's turn events.
//
// A call is one job of the blocking pool: the checks and the executor run in that job, and the
// caller waits for it from its own thread. No job waits for another job of the pool, so any
// number of calls in flight never starve the pool.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/tool_executor.hpp"
#include "common/rt/blocking_pool.hpp"
#include "llm/turn_event.hpp"
#include "llm/wire_types.hpp"

namespace qyx::agent {

// The hint of a destructive command that waits for the user's confirmation.
inline constexpr const char* kConfirmHint =
    "Покажи риск и запроси явное подтверждение. После «ок» вызови run_command(confirm=true, ...), иначе отмена.";
// QYX_TOOL_TIMEOUT's default, in seconds.
inline constexpr std::uint64_t kDefaultToolTimeoutSecs = 300;

struct ToolCallTask {
  llm::ToolCall call;
  std::optional<std::string> refusal;  // set by the round's budget checks
  std::uint64_t timeout_secs = kDefaultToolTimeoutSecs;
  ToolExecContext context;
};

struct ToolCallOutcome {
  std::string id;
  std::string name;
  // The arguments the executor got (compact JSON, keys in byte order), or the model's text when
  // the executor did not run.
  std::string arguments;
  ToolResult outcome;  // the tool's value, or a failure text (refusal, time-out, the executor's)
  std::uint64_t elapsed_ms = 0;
};

// A call handed to the pool and not yet waited for. Dropping it raises the executor's stop token.
class PendingToolCall {
 public:
  PendingToolCall(PendingToolCall&&) noexcept = default;
  PendingToolCall& operator=(PendingToolCall&&) noexcept = default;

  // When the executor began, and when the call's job began (the checks before it).
  struct Dispatch {
    std::chrono::steady_clock::time_point job_began;
    std::chrono::steady_clock::time_point executor_began;
  };

 private:
  friend PendingToolCall start_tool_call(ToolCallTask, const ToolExecutorPtr&, rt::BlockingPool&);
  friend ToolCallOutcome finish_tool_call(PendingToolCall, std::stop_token);
  PendingToolCall() = default;

  ToolCallOutcome head_;  // id, name and the model's arguments: the frame of an outcome the job never gave
  std::uint64_t timeout_secs_ = 0;
  std::chrono::steady_clock::time_point posted_;
  rt::OneShotReceiver<Dispatch> dispatched_;  // closed without a value when the executor never ran
  rt::BlockingTask<ToolCallOutcome> job_;
};

// Hands the call to `pool` and returns at once. The time-out counts from the moment the
// executor begins, so time spent waiting for a free pool thread is not held against the tool.
PendingToolCall start_tool_call(ToolCallTask task, const ToolExecutorPtr& executor,
                                rt::BlockingPool& pool = rt::blocking_pool());

// Waits for the call's outcome; never fails. When the time-out passes first (or `stop` is
// raised: the turn went away) the wait ends and the executor's stop token is raised; a result
// that comes after the time-out is not taken. A time-out of 0 gives the executor no time to
// wait; one too large for the clock means no time-out. A call the pool could not take fails
// with "tool executor failed: " and the reason.
ToolCallOutcome finish_tool_call(PendingToolCall call, std::stop_token stop = {});

// start_tool_call, then finish_tool_call.
ToolCallOutcome run_tool_call(ToolCallTask task, const ToolExecutorPtr& executor, std::stop_token stop = {},
                              rt::BlockingPool& pool = rt::blocking_pool());

// Takes and drops events until every sender is gone. Blocking.
void drain_event_channel(llm::EventReceiver events);
// Runs drain_event_channel on a detached thread of its own.
void spawn_event_drain(llm::EventReceiver events);

}  // namespace qyx::agent
