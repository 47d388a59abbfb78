// The tier-2 tools, asked by the executor through the arm installed here, right after the pack
// tools. Of the three dispatchers only the workflow one (t2b_dispatch) owns names yet.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "hub/hub_dispatch.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tier2 {

tools::ArmReply dispatch_t2_tool(std::string_view name, const nlohmann::json& args, const hub::HubDispatchPtr& hub,
                                 std::string_view project, std::stop_token stop);

// Installs dispatch_t2_tool as the executor's tier-2 arm.
void install_t2_dispatch();

}  // namespace qyx::tier2
