#include "catalog/tool_registry.hpp"

#include <cstddef>
#include <string>

#include "catalog/compact_tool_schema.hpp"
#include "catalog/fit_tool_schemas.hpp"

// The core definitions, linked in as read-only data by the build.
extern const char qyx_core_tools_json_begin[];
extern const char qyx_core_tools_json_end[];

namespace qyx::catalog {

namespace {

// Parsed once; every caller gets its own copy.
const std::vector<ToolDef>& core_defs() {
  static const std::vector<ToolDef> defs = [] {
    const std::string_view text(qyx_core_tools_json_begin,
                                static_cast<std::size_t>(qyx_core_tools_json_end - qyx_core_tools_json_begin));
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    std::vector<ToolDef> out;
    if (parsed.is_array())
      for (auto& d : parsed) out.push_back(std::move(d));
    return out;
  }();
  return defs;
}

}  // namespace

std::vector<ToolDef> ToolRegistry::core_tool_defs() const { return core_defs(); }
std::vector<ToolDef> ToolRegistry::pack_tool_defs() const { return {}; }
std::vector<ToolDef> ToolRegistry::extended_tool_defs() const { return {}; }
ToolDef ToolRegistry::plugin_manager_tool_def() const { return nlohmann::json::object(); }

void ToolRegistry::compact_tool_schema(ToolDef& def) const { catalog::compact_tool_schema(def); }

std::vector<ToolDef> ToolRegistry::fit_tool_schemas(std::vector<ToolDef> defs) const {
  catalog::fit_tool_schemas(defs);
  return defs;
}

std::string_view ToolRegistry::catalog_pack_of(std::string_view) const { return "core"; }

std::shared_ptr<const ToolCatalog> tool_registry() {
  static const std::shared_ptr<const ToolCatalog> registry = std::make_shared<const ToolRegistry>();
  return registry;
}

}  // namespace qyx::catalog
