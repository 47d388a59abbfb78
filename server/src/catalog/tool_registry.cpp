/*
 * Serves the tool definitions that the build links in as JSON text. Each catalogue is parsed on
 * first use into a function-local static and handed out as a copy, so callers may change what they
 * get. Compaction, fitting and pack lookup forward to the free functions of the namespace. One
 * registry object serves the whole process.
 */
#include "catalog/tool_registry.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "catalog/compact_tool_schema.hpp"
#include "catalog/fit_tool_schemas.hpp"

// The catalogues' definitions, linked in as read-only data by the build.
extern const char qyx_core_tools_json_begin[];
extern const char qyx_core_tools_json_end[];
extern const char qyx_pack_tools_json_begin[];
extern const char qyx_pack_tools_json_end[];
extern const char qyx_extended_tools_json_begin[];
extern const char qyx_extended_tools_json_end[];
extern const char qyx_plugin_manager_tool_json_begin[];
extern const char qyx_plugin_manager_tool_json_end[];

namespace qyx::catalog {

namespace {

// Each catalogue is parsed once; every caller gets its own copy.
nlohmann::json parse_embedded(const char* begin, const char* end) {
  // With exceptions switched off, malformed text gives a discarded value, which parse_list turns
  // into an empty list since it is not an array.
  return nlohmann::json::parse(std::string_view(begin, static_cast<std::size_t>(end - begin)), nullptr, false);
}

std::vector<ToolDef> parse_list(const char* begin, const char* end) {
  nlohmann::json parsed = parse_embedded(begin, end);
  std::vector<ToolDef> out;
  if (parsed.is_array()) {
    out.reserve(parsed.size());
    for (auto& d : parsed) out.push_back(std::move(d));
  }
  return out;
}

const std::vector<ToolDef>& core_defs() {
  static const std::vector<ToolDef> defs = parse_list(qyx_core_tools_json_begin, qyx_core_tools_json_end);
  return defs;
}

const std::vector<ToolDef>& pack_defs() {
  static const std::vector<ToolDef> defs = parse_list(qyx_pack_tools_json_begin, qyx_pack_tools_json_end);
  return defs;
}

const std::vector<ToolDef>& extended_defs() {
  static const std::vector<ToolDef> defs = parse_list(qyx_extended_tools_json_begin, qyx_extended_tools_json_end);
  return defs;
}

const ToolDef& plugin_manager_def() {
  static const ToolDef def = parse_embedded(qyx_plugin_manager_tool_json_begin, qyx_plugin_manager_tool_json_end);
  return def;
}

}  // namespace

std::vector<ToolDef> ToolRegistry::core_tool_defs() const { return core_defs(); }
std::vector<ToolDef> ToolRegistry::pack_tool_defs() const { return pack_defs(); }
std::vector<ToolDef> ToolRegistry::extended_tool_defs() const { return extended_defs(); }
ToolDef ToolRegistry::plugin_manager_tool_def() const { return plugin_manager_def(); }

// Without the qualifier the name would find this member and the call would never end.
void ToolRegistry::compact_tool_schema(ToolDef& def) const { catalog::compact_tool_schema(def); }

ToolCatalog::Fitted ToolRegistry::fit_tool_schemas(std::vector<ToolDef> defs, const SchemaBudget& budget) const {
  std::string report = catalog::fit_tool_schemas_quiet(defs, budget);
  return {std::move(defs), std::move(report)};
}

// With both defaults the stamp is "110/24". The budget is left out because the caller passes it to
// fit_tool_schemas.
std::string ToolRegistry::output_stamp() const {
  // The schema_en.json table is read once per process, so it never moves the stamp.
  return std::to_string(schema_desc_limit()) + "/" + std::to_string(mcp_schema_max());
}

// The unqualified name would find the base class's pack_of_tool, which calls this method again for
// a name that is not an MCP tool.
std::string_view ToolRegistry::catalog_pack_of(std::string_view name) const { return catalog::pack_of_tool(name); }

std::shared_ptr<const ToolCatalog> tool_registry() {
  // The static keeps one reference, so the catalogue outlives the temporary pointer that
  // builtin_model_tools dereferences.
  static const std::shared_ptr<const ToolCatalog> registry = std::make_shared<const ToolRegistry>();
  return registry;
}

}  // namespace qyx::catalog
