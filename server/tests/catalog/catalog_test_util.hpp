// Small builders the catalogue tests share: a named definition, the names of a list, the keys of
// an object, and the four built-in catalogues joined.
#pragma once
#include <string>
#include <vector>

#include "catalog/tool_registry.hpp"

namespace qyx::catalog::test {

inline ToolDef named(const std::string& name, const std::string& description = "d") {
  return tool_def(name, description, nlohmann::json::object());
}

inline std::vector<std::string> names_of(const std::vector<ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.emplace_back(tool_def_name(d));
  return out;
}

inline const ToolDef* find_def(const std::vector<ToolDef>& defs, std::string_view name) {
  for (const auto& d : defs)
    if (tool_def_name(d) == name) return &d;
  return nullptr;
}

// The object's keys as they serialise.
inline std::vector<std::string> keys_of(const nlohmann::json& o) {
  std::vector<std::string> out;
  for (auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// Every built-in definition: core, pack, extended, then `plugin_manager`.
inline std::vector<ToolDef> builtin_defs() {
  ToolRegistry reg;
  auto all = reg.core_tool_defs();
  for (auto more : {reg.pack_tool_defs(), reg.extended_tool_defs()}) all.insert(all.end(), more.begin(), more.end());
  all.push_back(reg.plugin_manager_tool_def());
  return all;
}

}  // namespace qyx::catalog::test
