// `semantic_search`: the embedding search runs on the desktop client (job `local_semantic`);
// here the question is widened with English engineering terms, the search is held to the
// project and a sub-folder scope, hits from excluded folders are dropped, and the project's
// code index, where it knows the same files, is mixed into the scores ("hybrid" ranking).
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>
#include <vector>

#include "agent/tool_executor.hpp"
#include "tools/outward_services.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

// Stable, highest `score` first; hits without a numeric score after all others, in their order.
void sort_search_hits(std::vector<nlohmann::json>& hits);

ArmReply run_semantic_search(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                             std::stop_token stop, const OutwardServices& services);

}  // namespace qyx::tools
