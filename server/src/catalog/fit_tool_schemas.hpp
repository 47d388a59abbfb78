// The schema budget: the measure of a tool list (characters and tokens of its compact JSON text)
// and the fit that trims an over-budget list to priority, plugin and capped MCP tools.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/wire_types.hpp"

namespace qyx::catalog {

using llm::ToolDef;

// One of the 47 base tools the budget keeps first; the prompt brief never counts one as hidden.
bool is_base_tool(std::string_view name);

// QYX_SCHEMA_BUDGET_TOKENS, default 12000.
std::uint64_t schema_budget_tokens();

// What one request's tool schemas may spend. `window_bound`: the window's share is below the
// setting, so the request would not fit its window with more, and the priority tools give way
// too, the least important first.
struct SchemaBudget {
  std::uint64_t tokens = 0;
  bool window_bound = false;
  friend bool operator==(const SchemaBudget&, const SchemaBudget&) = default;
};
// The part of a context window the tool schemas may take.
inline constexpr std::uint64_t kSchemaWindowShareDivisor = 4;
// The smaller of the setting and a quarter of a window of `context_size` tokens (0: the setting).
SchemaBudget schema_budget_for_window(std::uint64_t context_size);
// QYX_MCP_SCHEMA_MAX, default 24.
std::uint64_t mcp_schema_max();

// (characters, tokens) of the compact JSON array text of the values ("[]" when empty):
// characters are code points, tokens llm::count_tokens of the same text.
std::pair<std::uint64_t, std::uint64_t> count_json_tokens(std::span<const nlohmann::json> values);

// In place. A list within the budget stays exactly as it was and nothing is written. Otherwise
// the list becomes the priority tools, the "plugin_" tools and the first mcp_schema_max()
// "mcp_" tools, each group sorted by name; every other tool goes. Then "mcp_" tools and after
// them "plugin_" tools are removed from the end until it fits, and one line
// "TOOL_SCHEMA_BUDGET: <tools> tools, <tokens> tokens (budget <budget>)" goes to standard error.
// With the setting's budget (schema_budget_tokens()).
void fit_tool_schemas(std::vector<ToolDef>& defs);
// The same with `budget`; a window-bound budget then removes priority tools from the end of their
// order of importance until the list fits.
void fit_tool_schemas(std::vector<ToolDef>& defs, const SchemaBudget& budget);
// The same fit with its line given back instead of written (line feed included; empty when the
// list was within the budget), for a list that is built once and offered many times.
std::string fit_tool_schemas_quiet(std::vector<ToolDef>& defs, const SchemaBudget& budget);
// Writes a fit's line to standard error in one call, so concurrent lines never interleave.
void write_fit_report(std::string_view line);

}  // namespace qyx::catalog
