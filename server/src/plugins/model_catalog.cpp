#include "plugins/model_catalog.hpp"

#include <iterator>
#include <vector>

#include "catalog/model_tools.hpp"
#include "catalog/tool_catalog.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_tool_defs.hpp"

namespace qyx::plugins {

nlohmann::json assemble_model_tools() {
  const nlohmann::json builtin = catalog::builtin_model_tools();
  std::vector<catalog::ToolDef> list(builtin.begin(), builtin.end());
  auto plugin_defs = active_plugin_tool_defs(load_active_plugins());
  if (plugin_defs.empty()) return builtin;
  list.insert(list.end(), std::make_move_iterator(plugin_defs.begin()), std::make_move_iterator(plugin_defs.end()));
  catalog::sort_tool_defs_by_name(list);
  list = catalog::dedupe_tool_defs(std::move(list));
  nlohmann::json out = nlohmann::json::array();
  for (auto& d : list) out.push_back(std::move(d));
  return out;
}

}  // namespace qyx::plugins
