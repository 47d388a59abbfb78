// What the model can use and how the background indexes stand: the offered tool names
// (use_tools), the skills (use_skill_stack), the client's MCP servers (mcp_status), the
// imported documents (docs_import_status) and a rebuild of the client's semantic index
// (semantic_reindex). Nothing on the server is changed.
#pragma once
#include <nlohmann/json.hpp>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Not mine for any other name.
tools::ArmReply status_tool(const T2Call& call);

// The names of the definitions (`function`.`name`) that contain `filter_lower`, in order:
// {"count", "tools"}.
nlohmann::json filtered_tool_names(const std::vector<nlohmann::json>& defs, std::string_view filter_lower);
// The client's MCP catalogue answer as the model is shown it.
nlohmann::json mcp_status_of(const nlohmann::json& catalog_answer);

}  // namespace qyx::tier2
