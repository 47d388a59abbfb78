// The turn's working memory as the model sees it: the todo list (merged, folded when it grows
// long, warned about when bloated) and the free state text.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agent/tool_executor.hpp"

namespace qyx::tools {

// Folds completed sub-items that carry a note into their open parent's note ("[content] note",
// behind " | ") once the list reaches QYX_TODO_BLOAT_TOTAL items (12) or
// QYX_TODO_BLOAT_COMPLETED completed ones (6); both are read on every call. Changes `todos` in
// place and gives the folded ids in list order (empty: nothing changed).
std::vector<std::string> compact_todo_list(std::vector<nlohmann::json>& todos);

// The warning the todo tools add from 12 items or 6 completed ones on (fixed numbers); "" below.
std::string todo_bloat_hint(const std::vector<nlohmann::json>& todos);

nlohmann::json todo_read(const agent::ToolExecContext& ctx);
// Merges `todos` (or `items`: an array, or the JSON text of one) into the list by id; `replace`
// true or `mode` "replace" keeps only the items of the call.
nlohmann::json todo_write(const nlohmann::json& args, const agent::ToolExecContext& ctx);

nlohmann::json state_read(const agent::ToolExecContext& ctx);
// `text`, else `state` (a text, or JSON written pretty), else every argument but `project`.
agent::ToolResult state_write(const nlohmann::json& args, const agent::ToolExecContext& ctx);

}  // namespace qyx::tools
