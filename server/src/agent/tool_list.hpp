// The tools array a model request offers: the server's catalogue, the desktop client's MCP
// tools, the plugin tools and `plugin_manager`, narrowed to the chat's MCP servers and tool
// packs, compacted, de-duplicated and fitted to the schema budget; and the light-tool test of
// the repeat guard.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp_catalog.hpp"
#include "agent/shared_tool_list.hpp"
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
  McpCatalogCache* mcp_cache = nullptr;  // null: the process's cache of the hub's client
  McpFetchLimits mcp_limits{};
};

// mcp_filter: the chat's MCP servers (empty: all; only "__none__" entries: none). packs: the
// chat's active tool packs (empty: no pack filter). plugins: ids of the chat's active plugins.
// Blocks while it asks the client for its MCP catalogue (at most the MCP step deadline, or until
// `stop`); never fails: what cannot be fetched is left out. QYX_MCP_FULL and QYX_COMPACT_TOOLS
// are read at each call. `budget`: what the schemas may spend (a request's comes from its window,
// catalog::schema_budget_for_window). Built anew on every call; the fit's line goes to standard
// error.
std::vector<ToolDef> build_tool_list(const ToolListSources& sources, const hub::HubDispatchPtr& hub,
                                     const std::vector<std::string>& mcp_filter,
                                     const std::vector<std::string>& packs, const std::vector<std::string>& plugins,
                                     std::stop_token stop = {},
                                     catalog::SchemaBudget budget = catalog::schema_budget_for_window(0));

// build_tool_list's list, built once for each distinct input and shared: the catalogue (by
// identity and output_stamp), the MCP tools the client offers (by content, from the cache or a
// fetch made as build_tool_list makes it), the MCP filter, the packs, the plugin tools of
// `plugins` (by content, read through the sources on every call), QYX_COMPACT_TOOLS and the
// budget. The last kToolListCacheEntries lists used are kept; concurrent callers with the same
// input wait for one build. The fit's line goes to standard error on every call, as it does for
// a build. QYX_TOOL_LIST_CACHE=0 builds on every call and keeps nothing.
inline constexpr std::size_t kToolListCacheEntries = 8;
SharedToolList shared_tool_list(const ToolListSources& sources, const hub::HubDispatchPtr& hub,
                                const std::vector<std::string>& mcp_filter, const std::vector<std::string>& packs,
                                const std::vector<std::string>& plugins, std::stop_token stop = {},
                                catalog::SchemaBudget budget = catalog::schema_budget_for_window(0));

// How often shared_tool_list built a list and how often it gave a kept one, since the start.
struct ToolListCacheCounts {
  std::uint64_t builds = 0;
  std::uint64_t hits = 0;
};
ToolListCacheCounts tool_list_cache_counts();

// Status, health, list, help, queue and wait tools, which the model may repeat freely.
bool is_light_tool(std::string_view name);

}  // namespace qyx::agent
