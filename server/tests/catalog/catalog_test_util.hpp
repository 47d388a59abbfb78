// Small builders the catalogue tests share: a named definition and the names of a list.
#pragma once
#include <string>
#include <vector>

#include "catalog/tool_catalog.hpp"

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

}  // namespace qyx::catalog::test
