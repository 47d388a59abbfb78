// The tools of the tool packs, asked by the executor through the arm installed here, right
// after the plugin tools. A name is a pack tool only when it matches a row exactly.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/outward_services.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::packs {

// Not mine for a name of no row, and for "take_screenshot", which the executor runs itself.
// Under QYX_SANDBOX "1" a `path` outside the project is refused before any job leaves.
tools::ArmReply dispatch_pack_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                                   const tools::OutwardServices& services, std::stop_token stop);

// True when `name` is a pack tool this dispatcher runs (no allocation).
bool is_pack_tool(std::string_view name);

// Installs dispatch_pack_tool as the executor's pack arm.
void install_pack_dispatch();

}  // namespace qyx::packs
