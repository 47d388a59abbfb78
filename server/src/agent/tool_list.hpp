// The tools array a model request offers: the server's catalogue, the desktop client's MCP
// tools, the plugin tools and `plugin_manager`, narrowed to the chat's MCP servers and tool
// packs, compacted, de-duplicated and fitted to the schema budget; and the light-tool test of
// the repeat guard.
#pragma once
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp_catalog.hpp"
#include "catalog/tool_catalog.hpp"
#include "hub/hub_dispatch.hpp"
#include "llm/wire_types.hpp"

namespace qyx::agent {

// The local tools that the given active plugins declare (the plugin layer's
// plugin_local_tool_defs); an empty list when there are none.
using PluginToolDefs = std::function<std::vector<ToolDef>(const std::vector<std::string>& plugin_ids)>;

// What a build draws on besides the chat's own settings.
struct ToolListSources {
  std::shared_ptr<const catalog::ToolCatalog> catalog;  // required
  PluginToolDefs plugin_tool_defs;                      // empty: no plugin tools
  McpCatalogCache* mcp_cache = &mcp_catalog_cache();
  McpFetchLimits mcp_limits{};
};

// mcp_filter: the chat's MCP servers (empty: all; only "__none__" entries: none). packs: the
// chat's active tool packs (empty: no pack filter). plugins: ids of the chat's active plugins.
// Blocks while it asks the client for its MCP catalogue (at most the MCP step deadline, or until
// `stop`); never fails: what cannot be fetched is left out. QYX_MCP_FULL and QYX_COMPACT_TOOLS
// are read at each call. `budget`: what the schemas may spend (a request's comes from its window,
// catalog::schema_budget_for_window).
std::vector<ToolDef> build_tool_list(const ToolListSources& sources, const hub::HubDispatchPtr& hub,
                                     const std::vector<std::string>& mcp_filter,
                                     const std::vector<std::string>& packs, const std::vector<std::string>& plugins,
                                     std::stop_token stop = {},
                                     catalog::SchemaBudget budget = catalog::schema_budget_for_window(0));

// Status, health, list, help, queue and wait tools, which the model may repeat freely.
bool is_light_tool(std::string_view name);

}  // namespace qyx::agent
