// The `plugin_manager` tool: one call, one action on the installed plugins — list, search the
// registry, install, remove, switch on and off, (de)activate, read and write plugin files,
// control daemons, show the allow-list and the audit log.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "hub/hub_dispatch.hpp"

namespace qyx::plugins {

// At most this many characters of a file come back from read_file.
inline constexpr std::size_t kPluginReadChars = 200'000;

// The actions that install, start or change what runs: the model's calls of these wait for the
// user's approval where approvals are on. `args` as the tool gets them.
bool plugin_manager_action_is_risky(const nlohmann::json& args);
// What the approval shows: "plugin_manager: {action} {target, url or id}".
std::string plugin_manager_approval_reason(const nlohmann::json& args);

agent::ToolResult run_plugin_manager(const nlohmann::json& args, const hub::HubDispatchPtr& hub, std::stop_token stop);
// The same without a stop (the registry install route).
agent::ToolResult run_plugin_manager(const nlohmann::json& args, const hub::HubDispatchPtr& hub);

}  // namespace qyx::plugins
