// The `plugin_manager` tool: one call, one action on the installed plugins — list, search the
// registry, install, remove, switch on and off, (de)activate, read and write plugin files,
// control daemons, show the allow-list and the audit log.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "hub/hub_dispatch.hpp"
#include "plugins/plugin_install.hpp"

namespace qyx::plugins {

// At most this many characters of a file come back from read_file.
inline constexpr std::size_t kPluginReadChars = 200'000;

// The actions that install, start or change what runs: the model's calls of these wait for the
// user's approval where approvals are on. `args` as the tool gets them.
bool plugin_manager_action_is_risky(const nlohmann::json& args);
// What the approval shows: "plugin_manager: {action} {target, url or id}".
std::string plugin_manager_approval_reason(const nlohmann::json& args);

// The model's call.
agent::ToolResult run_plugin_manager(const nlohmann::json& args, const hub::HubDispatchPtr& hub, std::stop_token stop);
// The same for `who` (the registry install route is the user's).
agent::ToolResult run_plugin_manager(const nlohmann::json& args, const hub::HubDispatchPtr& hub, std::stop_token stop,
                                     const InstallRequester& who);
// Why the registry entry `id` may not be installed for `who` (its link without a digest, a
// signature or the consent); nothing when it may, or when there is no such entry.
std::optional<std::string> registry_install_refusal(std::string_view id, const InstallRequester& who);

}  // namespace qyx::plugins
