// The tools that let the model find and load what it is not offered in a round: `skill`,
// `mcp_list` and `mcp_add` (the desktop client's MCP servers), `tool_search` over every tool
// definition, and `list_tools` for the round's own list.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/outward_services.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

// {"count", "hint", "ok", "query", "tools"} for the lower-cased query over `defs`; a word
// shorter than two bytes counts for nothing.
nlohmann::json search_tool_defs(const nlohmann::json& defs, std::string_view query_lower, std::uint64_t limit);

ArmReply run_catalog_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                          std::stop_token stop, const OutwardServices& services);

}  // namespace qyx::tools
