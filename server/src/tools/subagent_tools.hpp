// The sub-agent tools: spawn one (answered at once), wait a bounded time for its result, list
// the chat's sub-agents and stop one.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/subagent_runtime.hpp"
#include "agent/tool_executor.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

// The turn a spawned sub-agent runs: installed once by the server's turn wiring (a function
// that reaches the wiring itself, so nothing here holds the wiring alive). Returns the one
// before. Thread-safe. Without one a spawned sub-agent ends "error".
agent::TurnRunner install_subagent_turn_runner(agent::TurnRunner runner);

// `spawn_subagent` / `spawn_subtask`: refuses depth 2 or more, then a blank prompt; the
// sub-agent works with thinking "low" and a reasoning budget of 15 % of the context window.
agent::ToolResult spawn_subagent(const nlohmann::json& args, const agent::ToolExecContext& ctx);

// Waits up to `wait_ms` (at most 120 s) while the sub-agent is queued or running; stopped when
// `stop` is raised first. The output is cut to 15 % of the context window (at least 2048
// tokens).
ArmReply subagent_output(const nlohmann::json& args, const agent::ToolExecContext& ctx, std::stop_token stop);
// Its wait: `wait_ms` when a non-negative integer, else 0, at most 120000.
std::chrono::milliseconds subagent_output_wait(const nlohmann::json& args);

nlohmann::json subagent_list(const agent::ToolExecContext& ctx);
nlohmann::json subagent_kill(const nlohmann::json& args);


}  // namespace qyx::tools
