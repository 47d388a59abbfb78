// The project and code-navigation tools: project summary and checks, language-server queries,
// ast-grep, the docs folder and the symbol index, each a job for the desktop client. The call
// and type hierarchies fall back to a scan on the server when the language server gives
// nothing; `find_symbol` waits for an index still being built and retries a qualified name by
// its last segment.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

ArmReply run_nav_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                      std::stop_token stop);

}  // namespace qyx::tools
