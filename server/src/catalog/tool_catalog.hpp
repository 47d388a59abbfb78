// The tool catalogue as the tool-list builder sees it: the catalogue's own parts behind the
// ToolCatalog interface (definitions, schema compaction, pack membership, the schema budget),
// and the list operations on tool definitions that need nothing of the catalogue.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/fit_tool_schemas.hpp"
#include "llm/wire_types.hpp"

namespace qyx::catalog {

using llm::ToolDef;

class ToolCatalog {
 public:
  virtual ~ToolCatalog() = default;

  // Each a new list in its fixed catalogue order, owned by the caller.
  virtual std::vector<ToolDef> core_tool_defs() const = 0;
  virtual std::vector<ToolDef> pack_tool_defs() const = 0;
  virtual std::vector<ToolDef> extended_tool_defs() const = 0;
  virtual ToolDef plugin_manager_tool_def() const = 0;

  // Shortens the definition's descriptions and schema in place for the prompt; never fails.
  virtual void compact_tool_schema(ToolDef& def) const = 0;

  // The fitted list and the line that reports the fit ("TOOL_SCHEMA_BUDGET: ...\n"; empty when
  // the list was within the budget), which whoever offers the list writes to standard error.
  struct Fitted {
    std::vector<ToolDef> defs;
    std::string report;
  };
  // When the list's estimated size exceeds `budget`, reorders and trims it to the budget; a list
  // within the budget comes back as it was.
  virtual Fitted fit_tool_schemas(std::vector<ToolDef> defs, const SchemaBudget& budget) const = 0;

  // Changes whenever what the methods above may give changes, the settings they read included:
  // a tool list built from this catalogue is shared only while it stays the same.
  virtual std::string output_stamp() const = 0;

  // The pack the tool belongs to, a constant text. Every "mcp_" name belongs to "mcp".
  std::string_view pack_of_tool(std::string_view name) const {
    if (name.starts_with("mcp_")) return "mcp";
    return catalog_pack_of(name);
  }

 protected:
  // Pack of a name that is not an MCP tool; an unknown name gives "core".
  virtual std::string_view catalog_pack_of(std::string_view name) const = 0;
};

// {"type":"function","function":{name, description, parameters}} with parameters
// {"type":"object","properties":properties,"required":[]}; properties is taken over unchanged.
ToolDef tool_def(std::string name, std::string description, nlohmann::json properties);
// The same with `required` holding the given names in their order, unchecked.
ToolDef tool_def_with_props(std::string name, std::string description, nlohmann::json properties,
                            const std::vector<std::string>& required);

// The definition's `function` `name`, or the empty text when it has none.
std::string_view tool_def_name(const ToolDef& def);

// Stable sort by name, bytes compared unsigned, a prefix first; nameless definitions count as
// "" and so come first.
void sort_tool_defs_by_name(std::vector<ToolDef>& defs);

// False for the hidden tools of the catalogue, true for every other entry (also one without a
// `function` object or a text name).
bool is_offered_tool(const ToolDef& def);

// The packs in their order without "stores"; when "stores" was asked for, "spec", "coord",
// "memory" and "search" follow, each only when not present yet.
std::vector<std::string> expand_tool_groups(const std::vector<std::string>& packs);

// The fifteen tool-pack names a turn can switch on, in the order the chat's pack choice lists them.
inline constexpr std::array<std::string_view, 15> kToolPackNames = {
    "core", "code", "git", "web", "docs", "data", "ops", "ui", "fem", "mcp", "spec", "coord", "memory", "search", "stores"};

// One of kToolPackNames (exact, lower case).
bool is_tool_pack_name(std::string_view name);

// Keeps the first definition of each name, in order; drops every nameless one.
std::vector<ToolDef> dedupe_tool_defs(std::vector<ToolDef> defs);

// An MCP tool's definition beside the name of the server that offers it, as the client's
// catalogue lists them: the name alone cannot tell server "a" from server "a__b".
struct McpToolDef {
  std::string server;
  ToolDef def;
  friend bool operator==(const McpToolDef&, const McpToolDef&) = default;
};

// The definitions, in order, whose server is one of `servers` (bytes compared) and whose name is
// "mcp_" + that server + "__..."; an empty list of servers keeps every definition.
std::vector<ToolDef> filter_tool_defs(std::vector<McpToolDef> defs, const std::vector<std::string>& servers);

// The pack of a tool name, one of thirteen constant texts; an unknown name gives "core". Bytes
// only, no allocation: it runs for every offered tool of every request.
std::string_view pack_of_tool(std::string_view name);

}  // namespace qyx::catalog
