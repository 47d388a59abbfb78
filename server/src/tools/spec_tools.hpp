// The executor's spec and lesson tools over the calling turn's project: spec_read, spec_write,
// spec_status, spec_create, spec_converge (its verification commands run one after another
// on the desktop client), spec_constitution, lesson_add and lesson_list.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

inline constexpr std::size_t kSpecConvergeMaxCommands = 8;

ArmReply run_spec_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                       std::stop_token stop);

}  // namespace qyx::tools
