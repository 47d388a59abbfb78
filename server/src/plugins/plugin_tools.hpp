// What the executor asks of the plugins: the `plugin_manager` tool, and the tools of active
// plugins ("plugin_<id>__<tool>"). Until plugins can be installed, there are no plugin tools
// and the manager answers that it is not available.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::plugins {

inline constexpr const char* kPluginManagerUnavailable = "plugin_manager: плагины пока недоступны на этом сервере";

agent::ToolResult run_plugin_manager(const nlohmann::json& args, const hub::HubDispatchPtr& hub);

tools::ArmReply run_plugin_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                                std::stop_token stop);

}  // namespace qyx::plugins
