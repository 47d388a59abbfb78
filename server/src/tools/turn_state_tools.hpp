// The tools that work on the turn's own state: the pack switch and self-tune (asked before the
// plugin and pack dispatchers), the todo list and state text, and the sub-agents. Each takes
// the normalised arguments.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

// `use_tools` with a non-empty `packs` list, and `self_tune`.
ArmReply run_pack_control_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                               std::stop_token stop);

// `todo_write`, `todo_read`, `state_write` and `state_read`.
ArmReply run_todo_state_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                             std::stop_token stop);

// `spawn_subagent`, `subagent_output`, `subagent_list` and `subagent_kill`.
ArmReply run_subagent_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                           std::stop_token stop);

}  // namespace qyx::tools
