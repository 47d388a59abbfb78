// Classifiers of tool calls by name: edit-kind calls and the paths they name, activity labels,
// file-job verbs of the file tools and the tool-name filter of a tool listing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/wire_types.hpp"

namespace qyx::agent {

// Whether the ASCII-lower-cased name contains "edit", "write_file", "patch", "replace",
// "create_file" or "delete_file".
bool is_edit_tool(std::string_view tool_name);

// For an edit-kind call: edit_count grows by 1 and the paths named by the arguments (path,
// file, target, filename, then the strings of paths), trimmed and not empty, are appended to
// edited_paths unless already there. Arguments that are not a JSON object still count as an
// edit. Other calls change nothing.
void collect_edited_paths(std::string_view tool_name, std::string_view arguments,
                          std::vector<std::string>& edited_paths, std::uint64_t& edit_count);

// "читаю файл", "читаю проект", "вношу правки", "выполняю действие", "работаю с инструментом"
// or "выполняю шаг", by substrings of the ASCII-lower-cased name; the first matching row wins.
std::string_view tool_activity_label(std::string_view tool_name);

// The client file-job action of one of the six file tools (exact, case-sensitive name):
// read, edit, write, edit_range, glob, grep; nothing for any other name.
std::optional<std::string_view> file_tool_verb(std::string_view tool_name);

// The function names of the definitions, in list order ("" when a definition has none), that
// contain `filter`; an empty filter keeps every name.
std::vector<std::string> filter_tool_names(const std::vector<llm::ToolDef>& tools, std::string_view filter);

}  // namespace qyx::agent
