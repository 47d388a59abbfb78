// Tool definitions and the list operations on them: builders, names, sorting, the hidden tools,
// pack groups, de-duplication and the MCP server filter.
#include "catalog/tool_catalog.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_set>
#include <utility>

namespace qyx::catalog {

ToolDef tool_def(std::string name, std::string description, nlohmann::json properties) {
  return tool_def_with_props(std::move(name), std::move(description), std::move(properties), {});
}

ToolDef tool_def_with_props(std::string name, std::string description, nlohmann::json properties,
                            const std::vector<std::string>& required) {
  nlohmann::json parameters = nlohmann::json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  // Always written: an empty vector becomes [], not a missing or null member.
  parameters["required"] = required;
  ToolDef def = nlohmann::json::object();
  def["type"] = "function";
  // The new member starts as null and turns into an object at the first assignment; the reference
  // stays valid because nothing more is added to def.
  auto& fn = def["function"];
  fn["name"] = std::move(name);
  fn["description"] = std::move(description);
  fn["parameters"] = std::move(parameters);
  return def;
}

// The view points into the definition's own string, so it must not outlive the definition or a
// change of its name. Each level is checked before the next is opened, which lets callers pass any
// JSON value.
std::string_view tool_def_name(const ToolDef& def) {
  if (!def.is_object()) return {};
  auto fn = def.find("function");
  if (fn == def.end() || !fn->is_object()) return {};
  auto name = fn->find("name");
  if (name == fn->end() || !name->is_string()) return {};
  return name->get_ref<const std::string&>();
}

void sort_tool_defs_by_name(std::vector<ToolDef>& defs) {
  // The names are looked up once, not at every comparison; string_view compares bytes unsigned.
  std::vector<std::pair<std::string_view, std::size_t>> keys;
  keys.reserve(defs.size());
  // The keys carry views into defs together with the original positions, so the definitions must
  // stay in place until the sort is done.
  for (std::size_t i = 0; i < defs.size(); ++i) keys.emplace_back(tool_def_name(defs[i]), i);
  // Names b, a, b at positions 0, 1, 2 come out as positions 1, 0, 2: equal names keep their
  // order, which decides the one dedupe_tool_defs keeps afterwards.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ToolDef> sorted;
  sorted.reserve(defs.size());
  for (const auto& k : keys) sorted.push_back(std::move(defs[k.second]));
  defs = std::move(sorted);
}

bool is_offered_tool(const ToolDef& def) {
  static constexpr std::array<std::string_view, 16> kHidden = {
      "local_fs",      "check_url",     "docs_grep",      "docs_read",     "use_skill",      "grep_files",
      "aoci_build",    "list_tools",    "spec_status",    "search_files",  "encode_base64",  "decode_base64",
      "uuid_generate", "search_symbols", "ast_grep_search", "list_available_tools"};
  // A nameless definition gives the empty text, which is not in the list, and so passes;
  // dedupe_tool_defs is what drops it.
  std::string_view name = tool_def_name(def);
  return std::find(kHidden.begin(), kHidden.end(), name) == kHidden.end();
}

bool is_tool_pack_name(std::string_view name) {
  return std::find(kToolPackNames.begin(), kToolPackNames.end(), name) != kToolPackNames.end();
}

// Names are passed on unchecked and repeats stay. For example stores, git, spec gives git, spec,
// coord, memory, search.
std::vector<std::string> expand_tool_groups(const std::vector<std::string>& packs) {
  std::vector<std::string> out;
  bool stores = false;
  for (const auto& p : packs) {
    if (p == "stores")
      stores = true;
    else
      out.push_back(p);
  }
  // Expanded after the loop, so a group named later than "stores" is seen and not added a second
  // time.
  if (stores) {
    for (const char* g : {"spec", "coord", "memory", "search"})
      if (std::find(out.begin(), out.end(), g) == out.end()) out.emplace_back(g);
  }
  return out;
}

std::vector<ToolDef> dedupe_tool_defs(std::vector<ToolDef> defs) {
  std::vector<ToolDef> out;
  out.reserve(defs.size());
  std::unordered_set<std::string> seen;
  for (auto& d : defs) {
    std::string_view name = tool_def_name(d);
    // The empty-name test comes first, so nameless definitions never enter the set. The set holds
    // its own copies of the names, so moving a definition away does not disturb it.
    if (!name.empty() && seen.emplace(name).second) out.push_back(std::move(d));
  }
  return out;
}

std::vector<ToolDef> filter_tool_defs(std::vector<McpToolDef> defs, const std::vector<std::string>& servers) {
  std::vector<ToolDef> out;
  out.reserve(defs.size());
  for (auto& d : defs) {
    if (!servers.empty()) {
      // The server name is compared on its own because the prefix is ambiguous: "mcp_a__b__run"
      // from server "a__b" would also pass the name test for server "a".
      if (std::find(servers.begin(), servers.end(), d.server) == servers.end()) continue;
      const std::string_view name = tool_def_name(d.def);
      // The order of the tests matters: substr throws when its start lies past the end, and each
      // earlier test proves the name long enough for the next. For server "a__b" the last test
      // looks at position 8 of "mcp_a__b__run" and finds "__run".
      if (!(name.starts_with("mcp_") && name.substr(4).starts_with(d.server) &&
            name.substr(4 + d.server.size()).starts_with("__")))
        continue;
    }
    out.push_back(std::move(d.def));
  }
  return out;
}

std::string_view pack_of_tool(std::string_view name) {
  struct Rule {
    std::string_view text, pack;
  };
  static constexpr Rule kPrefixes[] = {
      {"mcp_", "mcp"},       {"fem_", "fem"},         {"ui_", "ui"},           {"git_", "git"},
      {"cross_check", "git"}, {"web_", "web"},        {"searxng_", "web"},     {"docs_", "docs"},
      {"api_", "docs"},      {"lsp_", "code"},        {"ast_grep", "code"},    {"semantic", "code"},
      {"spec_", "spec"},     {"handoff_", "coord"},   {"nexus_", "coord"},     {"knowledge_", "memory"},
      {"search_", "search"}, {"workflow_", "search"},
  };
  // Prefixes win over the exact names, in table order: "search_files" gets "search" here and never
  // reaches the name table. Entries without a closing underscore, such as "semantic", match the
  // bare word too.
  for (const auto& r : kPrefixes)
    if (name.starts_with(r.text)) return r.pack;
  static constexpr Rule kNames[] = {
      {"batch_replace", "code"}, {"call_hierarchy", "code"}, {"code_owners", "code"}, {"code_owners_all", "code"},
      {"code_search", "code"}, {"cross_language_refs", "code"}, {"degradation_report", "code"},
      {"file_symbols", "code"}, {"find_symbol", "code"}, {"index_health", "code"}, {"list_symbol_indexes", "code"},
      {"locate", "code"}, {"rebuild_symbol_index", "code"}, {"refactor_rename", "code"}, {"rename_symbol", "code"},
      {"repo_map", "code"}, {"shared_symbols", "code"}, {"smart_edit", "code"}, {"smart_undo", "code"},
      {"switch_symbol_index", "code"}, {"symbol_body", "code"}, {"toolkit_health", "code"},
      {"type_hierarchy", "code"},
      {"batch_apply", "git"}, {"batch_pr", "git"}, {"batch_preview", "git"}, {"batch_runs", "git"},
      {"batch_spec_validate", "git"}, {"debug_bisect", "git"}, {"precheck", "git"}, {"run_affected_tests", "git"},
      {"run_tests_for", "git"},
      {"aoci_build", "ops"}, {"aoci_chunks", "ops"}, {"aoci_graph", "ops"}, {"aoci_query", "ops"},
      {"aoci_query_page", "ops"}, {"aoci_repair", "ops"}, {"aoci_status", "ops"}, {"aoci_symbols", "ops"},
      {"aoci_verify", "ops"}, {"check_project", "ops"}, {"compress", "ops"}, {"env_check", "ops"},
      {"env_variable", "ops"}, {"format_and_lint", "ops"}, {"get_system_info", "ops"}, {"install_prereq", "ops"},
      {"lint", "ops"}, {"log_search", "ops"}, {"perf_regression", "ops"}, {"process_list", "ops"},
      {"readiness_ensure", "ops"}, {"readiness_global", "ops"}, {"readiness_status", "ops"},
      {"reflect_trajectory", "ops"}, {"report_generate", "ops"}, {"security_secrets", "ops"},
      {"services_health", "ops"}, {"typecheck", "ops"},
      {"list_available_tools", "search"}, {"list_directory", "search"}, {"list_tools", "search"},
      {"use_skill_stack", "search"}, {"use_tools", "search"},
      {"adr_create", "docs"}, {"changelog_add", "docs"},
      {"browser_check", "web"}, {"check_url", "web"}, {"http_request", "web"},
      {"contrast_check", "ui"}, {"palette_a11y", "ui"}, {"screenshot_context", "ui"}, {"take_screenshot", "ui"},
      {"bug_reports", "memory"}, {"context_checkpoint", "memory"}, {"rerank", "memory"},
  };
  // Sorted once (in place, no allocation) for a binary search.
  static const auto kSorted = [] {
    auto names = std::to_array(kNames);
    std::sort(names.begin(), names.end(), [](const Rule& a, const Rule& b) { return a.text < b.text; });
    return names;
  }();
  const auto it = std::lower_bound(kSorted.begin(), kSorted.end(), name,
                                   [](const Rule& r, std::string_view n) { return r.text < n; });
  // lower_bound gives the first entry not below the name, which need not be equal: "read_file"
  // lands on "readiness_ensure" and so falls to "core".
  return it != kSorted.end() && it->text == name ? it->pack : "core";
}

}  // namespace qyx::catalog
