// The server's tool catalogue: the core, pack and extended definitions and `plugin_manager` (kept
// as JSON data in the program), schema compaction, tool packs and the schema budget behind the
// ToolCatalog interface.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/tool_catalog.hpp"

namespace qyx::catalog {

class ToolRegistry : public ToolCatalog {
 public:
  // The 67 core, 66 pack and 85 extended definitions in catalogue order and the one of
  // `plugin_manager`, a fresh copy on every call.
  std::vector<ToolDef> core_tool_defs() const override;
  std::vector<ToolDef> pack_tool_defs() const override;
  std::vector<ToolDef> extended_tool_defs() const override;
  ToolDef plugin_manager_tool_def() const override;

  void compact_tool_schema(ToolDef& def) const override;
  Fitted fit_tool_schemas(std::vector<ToolDef> defs, const SchemaBudget& budget) const override;
  // The definitions are fixed data: only QYX_SCHEMA_DESC and QYX_MCP_SCHEMA_MAX move it.
  std::string output_stamp() const override;

 protected:
  std::string_view catalog_pack_of(std::string_view name) const override;
};

// The process's one catalogue, shared by every tool-list build.
std::shared_ptr<const ToolCatalog> tool_registry();

}  // namespace qyx::catalog
