// The shaping of language-server replies into the records of a local_lsp answer: 1-based lines
// and columns, "/" paths.
#pragma once
#include <nlohmann/json.hpp>

namespace qyx::client::codetools {

// Locations and location links (their `targetSelectionRange`, else `targetRange`) as
// {col, file, line} records; null gives none, a single object one.
nlohmann::json parse_locations(const nlohmann::json& result);
// The edits of a workspace edit as {col, end_col, end_line, file, line, new_text}: `changes`
// first, by URI in byte order, then `documentChanges` text edits.
nlohmann::json list_workspace_edit(const nlohmann::json& edit);
// `contents.value` or `contents` when a string, else "".
std::string hover_contents_string(const nlohmann::json& result);

}  // namespace qyx::client::codetools
