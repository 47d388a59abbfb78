/*
 * Builds function definitions for the model from the manifests of plugins that are both enabled
 * and in the caller's active list. Both functions scan the disk through discover_plugins, and the
 * names come from plugin_tool_name. Only plugin_local_tool_defs guards against repeated names,
 * counting those the caller already put in the list.
 */
#include "plugins/plugin_tool_defs.hpp"

#include <algorithm>
#include <set>

#include "base/diag_log.hpp"
#include "plugins/plugin_services.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;

json tool_def(std::string name, std::string description, json parameters) {
  return json{{"type", "function"},
              {"function", {{"name", std::move(name)}, {"description", std::move(description)},
                            {"parameters", std::move(parameters)}}}};
}

std::string tool_description(const Manifest& m, const ToolSpec& t) {
  return t.description.empty() ? m.name + ": " + t.name : t.description;
}

}  // namespace

void plugin_local_tool_defs(std::vector<llm::ToolDef>& defs, const std::vector<std::string>& active) {
  if (active.empty()) return;
  // Seeded with the names already in defs, so an existing tool wins over a plugin's. Entries
  // without a text name are ignored here but stay in the list.
  std::set<std::string> names;
  for (const auto& d : defs)
    if (d.contains("function") && d["function"].contains("name") && d["function"]["name"].is_string())
      names.insert(d["function"]["name"].get<std::string>());
  auto add = [&](const std::string& id, std::string name, std::string description, json parameters) {
    // insert copies the name, so it can still be logged or moved below. Clashes can arise within
    // one plugin, since "a.b" and "a b" sanitise to the same name.
    if (!names.insert(name).second) {
      base::log_warn("plugin " + id + ": tool name " + name + " is already offered; the later tool is left out");
      return;
    }
    defs.push_back(tool_def(std::move(name), std::move(description), std::move(parameters)));
  };
  for (const auto& p : discover_plugins()) {
    const Manifest& m = p.manifest;
    if (std::find(active.begin(), active.end(), m.id) == active.end()) continue;
    for (const auto& t : m.tools)
      add(m.id, plugin_tool_name(m.id, t.name), tool_description(m, t), t.parameters);
    // Added after the manifest's tools, so on a clash the ordinary tool is kept and the local one
    // left out.
    for (const auto& t : m.local_tools)
      add(m.id, plugin_tool_name(m.id, t.name),
          t.description.empty() ? m.name + ": local tool " + t.name : t.description, default_tool_parameters());
  }
}

std::vector<llm::ToolDef> active_plugin_tool_defs(const std::vector<std::string>& active) {
  std::vector<llm::ToolDef> defs;
  for (const auto& p : discover_plugins()) {
    const Manifest& m = p.manifest;
    if (std::find(active.begin(), active.end(), m.id) == active.end()) continue;
    for (const auto& t : m.tools) defs.push_back(tool_def(plugin_tool_name(m.id, t.name), tool_description(m, t), t.parameters));
  }
  return defs;
}

}  // namespace qyx::plugins
