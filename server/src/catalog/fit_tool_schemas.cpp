/*
 * Measures a list of tool definitions by the tokens of its JSON text and, when that exceeds the
 * budget, rebuilds it in stages. Definitions are first moved into priority, plugin and MCP groups,
 * sorted and rejoined in that order, then thinned with a fresh count before each removal. Priority
 * tools without the "mcp_" prefix give way only when the context window sets the budget. The fit
 * itself returns its report line, and the wrappers choose the budget or write the line to standard
 * error.
 */
#include "catalog/fit_tool_schemas.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "catalog/count_setting.hpp"
#include "catalog/tool_catalog.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "llm/tokenizer.hpp"

namespace qyx::catalog {

namespace {

constexpr std::uint64_t kDefaultBudget = 12000;
constexpr std::uint64_t kDefaultMcpMax = 24;

// Tools kept whatever the budget (only "mcp_add", "mcp_list" and "mcp_status" may still go, by
// their prefix).
constexpr std::array<std::string_view, 47> kPriorityNames = {
    "read_file",     "write_file",        "edit_file",          "glob",           "grep",         "run_command",
    "run_python",    "local_exec",        "local_tool",         "job_start",      "job_output",   "job_kill",
    "job_list",      "todo_write",        "todo_read",          "mcp_list",       "mcp_status",   "tool_search",
    "web_search",    "web_fetch",         "http_request",       "git_status",     "git_diff",     "git_log",
    "git_commit",    "sourcegraph_search", "sourcegraph_refs",  "sourcegraph_status", "list_skills", "use_skill",
    "skill",         "mcp_add",           "spawn_subtask",      "subagent_output", "dcp_stats",   "trace_stats",
    "cost_track",    "lesson_add",        "knowledge_search",   "check_project",  "semantic_search", "find_symbol",
    "lsp_references", "repo_map",         "aoci_query",         "aoci_graph",     "aoci_health"};

}  // namespace

bool is_base_tool(std::string_view name) {
  return std::find(kPriorityNames.begin(), kPriorityNames.end(), name) != kPriorityNames.end();
}

namespace {

std::uint64_t tokens_of(std::span<const ToolDef> defs) { return count_json_tokens(defs).second; }

// The last element whose name starts with `prefix`, or end.
std::vector<ToolDef>::iterator last_with_prefix(std::vector<ToolDef>& defs, std::string_view prefix) {
  // Searching from the back makes the last name of a sorted group go first.
  for (auto it = defs.end(); it != defs.begin();) {
    --it;
    if (tool_def_name(*it).starts_with(prefix)) return it;
  }
  return defs.end();
}

std::string report(std::size_t tools, std::uint64_t tokens, std::uint64_t budget) {
  return "TOOL_SCHEMA_BUDGET: " + std::to_string(tools) + " tools, " + std::to_string(tokens) + " tokens (budget " +
         std::to_string(budget) + ")\n";
}

}  // namespace

std::uint64_t schema_budget_tokens() { return count_setting("QYX_SCHEMA_BUDGET_TOKENS", kDefaultBudget); }
std::uint64_t mcp_schema_max() { return count_setting("QYX_MCP_SCHEMA_MAX", kDefaultMcpMax); }

// Both numbers come from one text, so the brackets and the commas between definitions are counted
// too.
std::pair<std::uint64_t, std::uint64_t> count_json_tokens(std::span<const nlohmann::json> values) {
  std::string text;
  core::JsonWriter w(text);
  w.begin_array();
  for (const auto& v : values) w.value(v);
  w.end_array();
  return {core::utf8_length(text), llm::count_tokens(text)};
}

SchemaBudget schema_budget_for_window(std::uint64_t context_size) {
  const std::uint64_t setting = schema_budget_tokens();
  if (context_size == 0) return {setting, false};
  // With the default setting of 12000, a window of 8000 gives 2000 and is window-bound; a window
  // of 48000 gives exactly 12000, which is not below the setting, so the flag stays false.
  const std::uint64_t share = context_size / kSchemaWindowShareDivisor;
  return share < setting ? SchemaBudget{share, true} : SchemaBudget{setting, false};
}

void fit_tool_schemas(std::vector<ToolDef>& defs) { fit_tool_schemas(defs, SchemaBudget{schema_budget_tokens(), false}); }

void write_fit_report(std::string_view line) {
  if (!line.empty()) std::fwrite(line.data(), 1, line.size(), stderr);
}

void fit_tool_schemas(std::vector<ToolDef>& defs, const SchemaBudget& schema_budget) {
  write_fit_report(fit_tool_schemas_quiet(defs, schema_budget));
}

std::string fit_tool_schemas_quiet(std::vector<ToolDef>& defs, const SchemaBudget& schema_budget) {
  const std::uint64_t budget = schema_budget.tokens;
  if (tokens_of(defs) <= budget) return {};

  std::vector<ToolDef> priority, mcp, plugin;
  for (auto& d : defs) {
    const std::string_view name = tool_def_name(d);
    // The priority test comes first, so "mcp_add", "mcp_list" and "mcp_status" do not use up the
    // MCP cap. A name in none of the groups is left behind here and lost when the list is
    // replaced.
    if (is_base_tool(name))
      priority.push_back(std::move(d));
    else if (name.starts_with("mcp_"))
      mcp.push_back(std::move(d));
    else if (name.starts_with("plugin_"))
      plugin.push_back(std::move(d));
  }
  sort_tool_defs_by_name(priority);
  sort_tool_defs_by_name(plugin);
  sort_tool_defs_by_name(mcp);
  const std::uint64_t cap = mcp_schema_max();
  // The cap follows the sort, so of 30 MCP tools with a cap of 24 the last six by name go,
  // whatever room the budget has.
  if (mcp.size() > cap) mcp.resize(static_cast<std::size_t>(cap));

  defs = std::move(priority);
  for (auto& d : plugin) defs.push_back(std::move(d));
  for (auto& d : mcp) defs.push_back(std::move(d));

  while (!defs.empty() && tokens_of(defs) > budget) {
    // The search covers the whole list, so once the MCP group is used up, the priority tools
    // "mcp_status", "mcp_list" and "mcp_add" go in that order, before any plugin tool.
    auto victim = last_with_prefix(defs, "mcp_");
    if (victim == defs.end()) victim = last_with_prefix(defs, "plugin_");
    // Only other priority tools are left; unless the budget is window-bound, the list is returned
    // over budget.
    if (victim == defs.end()) break;
    defs.erase(victim);
  }
  // A small window: the priority tools go too, the last of their order first, so the request
  // keeps room for the conversation; the first (read_file) stays.
  if (schema_budget.window_bound)
    for (auto name = kPriorityNames.rbegin(); defs.size() > 1 && tokens_of(defs) > budget && name != kPriorityNames.rend();
         ++name)
      std::erase_if(defs, [&](const ToolDef& d) { return tool_def_name(d) == *name && *name != kPriorityNames.front(); });
  // plugin_manager and any other tool outside the priority order are not kept by it either.
  if (schema_budget.window_bound && tokens_of(defs) > budget)
    std::erase_if(defs, [](const ToolDef& d) { return !is_base_tool(tool_def_name(d)); });
  // Counted after all removals, so the figure can still be above the budget.
  return report(defs.size(), tokens_of(defs), budget);
}

}  // namespace qyx::catalog
