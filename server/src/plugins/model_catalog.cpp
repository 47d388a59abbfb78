/*
 * Merges the built-in tool definitions with those of the active plugins and keeps the last merged
 * list for reuse. Each call to shared_model_tools gathers both inputs anew, compares them with
 * what the kept list was made from, and assembles only when one has changed; assemble_model_tools
 * hands out a private copy.
 */
#include "plugins/model_catalog.hpp"

#include <iterator>
#include <mutex>
#include <vector>

#include "catalog/model_tools.hpp"
#include "catalog/tool_catalog.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/digest.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_tool_defs.hpp"

namespace qyx::plugins {

namespace {

nlohmann::json assemble(std::vector<catalog::ToolDef> plugin_defs) {
  const nlohmann::json builtin = catalog::builtin_model_tools();
  if (plugin_defs.empty()) return builtin;
  std::vector<catalog::ToolDef> list(builtin.begin(), builtin.end());
  // Plugin tools go in after the built-ins: the stable sort keeps that order among equal names,
  // which decides who survives the dedupe.
  list.insert(list.end(), std::make_move_iterator(plugin_defs.begin()), std::make_move_iterator(plugin_defs.end()));
  catalog::sort_tool_defs_by_name(list);
  list = catalog::dedupe_tool_defs(std::move(list));
  nlohmann::json out = nlohmann::json::array();
  for (auto& d : list) out.push_back(std::move(d));
  return out;
}

// The last assembly and what it was made from: the catalogue (held, so its address names it
// alone) and the active plugins' definitions.
struct SharedTools {
  std::mutex mu;
  std::shared_ptr<const catalog::ToolCatalog> catalogue;
  std::string plugins_digest;
  std::shared_ptr<const nlohmann::json> tools;
};
SharedTools& shared_tools() {
  static auto* s = new SharedTools();  // never freed: callers may hold its value as the process ends
  return *s;
}

}  // namespace

std::shared_ptr<const nlohmann::json> shared_model_tools() {
  auto catalogue = catalog::tool_registry();
  std::vector<catalog::ToolDef> plugin_defs = active_plugin_tool_defs(load_active_plugins());
  std::string plugins_digest = core::json_sha256(nlohmann::json(plugin_defs));
  auto& s = shared_tools();
  {
    std::lock_guard lk(s.mu);
    if (s.tools && s.catalogue == catalogue && s.plugins_digest == plugins_digest) return s.tools;
  }
  // Assembled outside the lock, so other callers are not held up. Two that miss together may each
  // build a list; the later one is kept and the earlier stays valid for its holders.
  auto tools = std::make_shared<const nlohmann::json>(assemble(std::move(plugin_defs)));
  std::lock_guard lk(s.mu);
  s.catalogue = std::move(catalogue);
  s.plugins_digest = std::move(plugins_digest);
  s.tools = tools;
  return tools;
}

nlohmann::json assemble_model_tools() { return *shared_model_tools(); }

}  // namespace qyx::plugins
