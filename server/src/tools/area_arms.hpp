// The arms of the areas above the executor, which they install: the pack tools and the tier-2
// tools, asked right after the plugin tools (and by `local_tools` for an inner call). An arm
// that is not installed claims no name.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/outward_services.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

// Both see the whole call: the approval gate, the sandbox and the turn's events are the
// call's, skills, the tool list and path resolution the executor's.
using AreaArm = std::function<ArmReply(std::string_view name, const nlohmann::json& args,
                                       const agent::ToolExecContext& ctx, const OutwardServices& services,
                                       std::stop_token stop)>;

// Replace the installed arm (an empty one claims nothing) and return the one before. Thread-safe.
AreaArm install_pack_arm(AreaArm arm);
AreaArm install_t2_arm(AreaArm arm);

ArmReply dispatch_pack_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                            const OutwardServices& services, std::stop_token stop);
ArmReply dispatch_t2_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                          const OutwardServices& services, std::stop_token stop);

}  // namespace qyx::tools
