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
  parameters["required"] = required;
  ToolDef def = nlohmann::json::object();
  def["type"] = "function";
  auto& fn = def["function"];
  fn["name"] = std::move(name);
  fn["description"] = std::move(description);
  fn["parameters"] = std::move(parameters);
  return def;
}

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
  for (std::size_t i = 0; i < defs.size(); ++i) keys.emplace_back(tool_def_name(defs[i]), i);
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
  std::string_view name = tool_def_name(def);
  return std::find(kHidden.begin(), kHidden.end(), name) == kHidden.end();
}

bool is_tool_pack_name(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kPacks = {"ui",   "git",  "web",  "ops",   "fem",
                                                              "mcp",  "core", "code", "docs",  "data",
                                                              "spec", "coord", "memory", "search", "stores"};
  return std::find(kPacks.begin(), kPacks.end(), name) != kPacks.end();
}

std::vector<std::string> expand_tool_groups(const std::vector<std::string>& packs) {
  std::vector<std::string> out;
  bool stores = false;
  for (const auto& p : packs) {
    if (p == "stores")
      stores = true;
    else
      out.push_back(p);
  }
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
    if (!name.empty() && seen.emplace(name).second) out.push_back(std::move(d));
  }
  return out;
}

std::vector<ToolDef> filter_tool_defs(std::vector<ToolDef> defs, const std::vector<std::string>& servers) {
  if (servers.empty()) return defs;
  std::vector<std::string> prefixes;
  prefixes.reserve(servers.size());
  for (const auto& s : servers) prefixes.push_back("mcp_" + s + "__");
  std::vector<ToolDef> out;
  for (auto& d : defs) {
    std::string_view name = tool_def_name(d);
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); }))
      out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qyx::catalog
