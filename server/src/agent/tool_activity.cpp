/*
 * Sorts tool calls by their name alone and, for edits, pulls the touched paths out of the JSON
 * arguments. The needle tables drive two results by substring search: the activity label, and the
 * edit test that gates path collection. Both lower the name first, because the search itself is
 * case-sensitive and the needles are lower case. File verbs are matched exactly instead, and the
 * name filter searches the definitions' names as written. Nothing is kept between calls; paths and
 * the edit count build up in the caller's variables.
 */
#include "agent/tool_activity.hpp"

#include <span>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {
namespace {

constexpr std::string_view kReadNeedles[] = {"read_file", "read_image"};
constexpr std::string_view kProjectNeedles[] = {"grep",     "glob",        "find_symbol", "semantic",
                                                "graph",    "sourcegraph", "sg_"};
constexpr std::string_view kEditNeedles[] = {"edit", "write_file", "patch", "replace", "create_file", "delete_file"};
constexpr std::string_view kActionNeedles[] = {"run_command", "local_exec", "run_python", "terminal"};
constexpr std::string_view kToolNeedles[] = {"autocad", "mcp", "plugin"};

struct LabelRow {
  std::span<const std::string_view> needles;
  std::string_view label;
};
// Row order decides when a name fits several rows: "patch_graph" holds both "graph" and "patch",
// and gets "читаю проект" because that row comes before the edit row.
constexpr LabelRow kLabels[] = {
    {kReadNeedles, "читаю файл"},
    {kProjectNeedles, "читаю проект"},
    {kEditNeedles, "вношу правки"},
    {kActionNeedles, "выполняю действие"},
    {kToolNeedles, "работаю с инструментом"},
};

bool contains_any(std::string_view hay, std::span<const std::string_view> needles) {
  for (auto n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}


// Values that are not strings are skipped silently. Duplicates are found by exact comparison after
// trimming, so " a.txt " adds nothing after "a.txt", while "./a.txt" is kept as another path.
void add_path(const nlohmann::json& v, std::vector<std::string>& edited_paths) {
  if (!v.is_string()) return;
  std::string_view p = core::trim_unicode(v.get_ref<const std::string&>());
  if (p.empty()) return;
  for (const auto& have : edited_paths)
    if (have == p) return;
  edited_paths.emplace_back(p);
}

}  // namespace

bool is_edit_tool(std::string_view tool_name) { return contains_any(core::ascii_lower(tool_name), kEditNeedles); }

void collect_edited_paths(std::string_view tool_name, std::string_view arguments,
                          std::vector<std::string>& edited_paths, std::uint64_t& edit_count) {
  if (!is_edit_tool(tool_name)) return;
  // Counted before parsing, so the count follows calls, not paths: path "a" with paths ["a", "b"]
  // adds 1 here and two entries to the list.
  ++edit_count;
  auto args = core::parse_json(arguments);
  if (!args || !args->is_object()) return;
  for (const char* key : {"path", "file", "target", "filename"})
    if (auto it = args->find(key); it != args->end()) add_path(*it, edited_paths);
  if (auto it = args->find("paths"); it != args->end() && it->is_array())
    for (const auto& e : *it) add_path(e, edited_paths);
}

std::string_view tool_activity_label(std::string_view tool_name) {
  const std::string name = core::ascii_lower(tool_name);
  for (const auto& row : kLabels)
    if (contains_any(name, row.needles)) return row.label;
  return "выполняю шаг";
}

std::optional<std::string_view> file_tool_verb(std::string_view tool_name) {
  if (tool_name == "read_file") return "read";
  if (tool_name == "edit_file") return "edit";
  if (tool_name == "write_file") return "write";
  if (tool_name == "patch_file") return "edit_range";
  if (tool_name == "glob") return "glob";
  if (tool_name == "grep") return "grep";
  return std::nullopt;
}

std::vector<std::string> filter_tool_names(const std::vector<llm::ToolDef>& tools, std::string_view filter) {
  std::vector<std::string> out;
  for (const auto& def : tools) {
    // Declared inside the loop, so each definition starts from "" and the move below leaves
    // nothing behind for the next. A nameless definition passes only an empty filter.
    std::string name;
    if (def.is_object())
      if (auto f = def.find("function"); f != def.end() && f->is_object())
        if (auto n = f->find("name"); n != f->end() && n->is_string()) name = n->get<std::string>();
    if (filter.empty() || name.find(filter) != std::string::npos) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace qyx::agent
