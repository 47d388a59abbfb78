#include "tools/turn_state_tools.hpp"

namespace qyx::tools {

// Until the turn-state tools are built, none of these names is claimed here.
ArmReply run_pack_control_tool(std::string_view, const nlohmann::json&, const agent::ToolExecContext&, std::stop_token) {
  return ArmReply::not_mine();
}

ArmReply run_todo_state_tool(std::string_view, const nlohmann::json&, const agent::ToolExecContext&, std::stop_token) {
  return ArmReply::not_mine();
}

ArmReply run_subagent_tool(std::string_view, const nlohmann::json&, const agent::ToolExecContext&, std::stop_token) {
  return ArmReply::not_mine();
}

}  // namespace qyx::tools
