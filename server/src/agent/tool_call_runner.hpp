// One tool call of a round, from the model's request to its outcome: a refusal decided
// beforehand, argument parsing, the read_file and run_command pre-checks, and the executor run
// under the tool time-out. Also the drain that swallows a sub-agent's turn events.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/tool_executor.hpp"
#include "llm/wire_types.hpp"
#include "runner/turn_events.hpp"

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

// Runs the call; blocks until it has an outcome and never fails. The executor runs on the
// blocking pool; when the time-out passes first (or `stop` is raised: the turn went away) the
// runner stops waiting and raises the executor's stop token. A time-out of 0 gives the executor
// no time to wait; one too large for the clock means no time-out.
ToolCallOutcome run_tool_call(ToolCallTask task, const ToolExecutorPtr& executor, std::stop_token stop = {});

// Takes and drops events until every sender is gone. Blocking.
void drain_event_channel(runner::EventReceiver events);
// Runs drain_event_channel on a detached thread of its own.
void spawn_event_drain(runner::EventReceiver events);

}  // namespace qyx::agent
