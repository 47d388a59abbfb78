// Assembly of a round's tool list and the light-tool test.
#include "agent/tool_list.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {
namespace {

using catalog::tool_def_name;

bool only_none(const std::vector<std::string>& filter) {
  return !filter.empty() && std::all_of(filter.begin(), filter.end(), [](const std::string& s) { return s == "__none__"; });
}

}  // namespace

std::vector<ToolDef> build_tool_list(const ToolListSources& sources, const hub::HubDispatchPtr& hub,
                                     const std::vector<std::string>& mcp_filter,
                                     const std::vector<std::string>& packs, const std::vector<std::string>& plugins,
                                     std::stop_token stop, catalog::SchemaBudget budget) {
  const catalog::ToolCatalog& cat = *sources.catalog;
  std::vector<ToolDef> list = cat.core_tool_defs();
  auto append = [&list](std::vector<ToolDef> defs) {
    list.insert(list.end(), std::make_move_iterator(defs.begin()), std::make_move_iterator(defs.end()));
  };
  append(cat.pack_tool_defs());
  append(cat.extended_tool_defs());

  if (!only_none(mcp_filter)) {
    McpCatalogCache& cache = sources.mcp_cache ? *sources.mcp_cache : mcp_catalog_cache();
    append(catalog::filter_tool_defs(client_mcp_tools(hub, cache, sources.mcp_limits, std::move(stop)), mcp_filter));
  }

  catalog::sort_tool_defs_by_name(list);
  std::erase_if(list, [](const ToolDef& d) { return !catalog::is_offered_tool(d); });

  const bool compact = !core::env_equals("QYX_COMPACT_TOOLS", "0");
  if (compact)
    for (auto& d : list) cat.compact_tool_schema(d);

  if (!packs.empty()) {
    const auto offered = catalog::expand_tool_groups(packs);
    std::erase_if(list, [&](const ToolDef& d) {
      std::string_view pack = cat.pack_of_tool(tool_def_name(d));
      return std::find(offered.begin(), offered.end(), pack) == offered.end();
    });
  }

  std::vector<ToolDef> plugin_tools;
  if (sources.plugin_tool_defs) plugin_tools = sources.plugin_tool_defs(plugins);
  if (compact)
    for (auto& d : plugin_tools) cat.compact_tool_schema(d);

  list.push_back(cat.plugin_manager_tool_def());
  append(std::move(plugin_tools));

  return cat.fit_tool_schemas(catalog::dedupe_tool_defs(std::move(list)), budget);
}

bool is_light_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kLight = {
      "system_status", "mcp_status", "mcp_list", "health", "status", "process_list", "get_system_info",
      "analysis_entity_stats", "drawing_understand", "help", "queue", "wait"};
  // ASCII lower-casing is enough: no other character lower-cases to one of these ASCII needles
  // (U+212A KELVIN SIGN gives "k", which none of them holds).
  const std::string lower = core::ascii_lower(name);
  return std::any_of(kLight.begin(), kLight.end(), [&](std::string_view n) { return lower.find(n) != std::string::npos; });
}

}  // namespace qyx::agent
