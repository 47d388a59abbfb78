/*
 * Gathers the built-in definitions from the registry and filters, sorts and de-duplicates them
 * into one JSON array.
 */
#include "catalog/model_tools.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include "catalog/tool_registry.hpp"

namespace qyx::catalog {

nlohmann::json builtin_model_tools() {
  const ToolCatalog& cat = *tool_registry();
  std::vector<ToolDef> list = cat.core_tool_defs();
  auto append = [&list](std::vector<ToolDef> more) {
    list.insert(list.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  append(cat.pack_tool_defs());
  append(cat.extended_tool_defs());
  std::erase_if(list, [](const ToolDef& d) { return !is_offered_tool(d); });
  list.push_back(cat.plugin_manager_tool_def());
  sort_tool_defs_by_name(list);
  // The stable sort keeps equal names in the order core, pack, extended, plugin_manager, so a core
  // definition wins over a later one of the same name.
  list = dedupe_tool_defs(std::move(list));
  nlohmann::json out = nlohmann::json::array();
  for (auto& d : list) out.push_back(std::move(d));
  return out;
}

}  // namespace qyx::catalog
