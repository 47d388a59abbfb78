// The tier-2 tools, asked by the executor through the arm installed here, right after the pack
// tools: the code-intelligence, git and workflow dispatchers in that order.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/outward_services.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tier2 {

// The first answer of t2a, t2git, t2b that is not "not mine"; not mine when none owns the name.
tools::ArmReply dispatch_t2_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                                 const tools::OutwardServices& services, std::stop_token stop);

// Installs dispatch_t2_tool as the executor's tier-2 arm.
void install_t2_dispatch();

}  // namespace qyx::tier2
