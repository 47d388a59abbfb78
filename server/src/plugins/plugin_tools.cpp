/*
 * Answers without looking at the arguments: the manager with a fixed error, and plugin tool calls
 * by declining them.
 */
#include "plugins/plugin_tools.hpp"

namespace qyx::plugins {

agent::ToolResult run_plugin_manager(const nlohmann::json&, const hub::HubDispatchPtr&) {
  return std::unexpected(std::string(kPluginManagerUnavailable));
}

tools::ArmReply run_plugin_tool(std::string_view, const nlohmann::json&, const agent::ToolExecContext&, std::stop_token) {
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::plugins
