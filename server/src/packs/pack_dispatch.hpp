// The tools of the tool packs, asked by the executor through the arm installed here, before its
// own tools. Until the packs are built here, no name is a pack tool.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "hub/hub_dispatch.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::packs {

tools::ArmReply dispatch_pack_tool(std::string_view name, const nlohmann::json& args, const hub::HubDispatchPtr& hub,
                                   std::string_view project, std::stop_token stop);

// Installs dispatch_pack_tool as the executor's pack arm.
void install_pack_dispatch();

}  // namespace qyx::packs
