// The executor's arm for the plugins that plugins/ reads: the `plugin_manager` tool, and the
// tools of active plugins ("plugin_<id>__<tool>"): server tools run as child processes by argv
// (no shell), client tools as `local_exec` jobs with every argument quoted for the client's
// shell, local tools as `local_tool` jobs.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_executor.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

// The model's `plugin_manager` call: an action that installs, starts or rewrites a manifest
// first waits for the user's approval where approvals are on and yolo is not.
ArmReply run_plugin_manager_call(const nlohmann::json& args, const agent::ToolExecContext& ctx, std::stop_token stop);

ArmReply run_plugin_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                                std::stop_token stop);

// The client's shell line: `command`, then each argument quoted for `kind` (PowerShell single
// quotes for "ps1", POSIX single quotes otherwise).
std::string client_command_line(std::string_view command, const std::vector<std::string>& args, std::string_view kind);

}  // namespace qyx::tools
