// The client-side code search of the code-intelligence dispatcher: file and symbol lookup
// (locate), textual references counted by file type (cross_language_refs), route occurrences
// (api_trace) and symbol names defined more than once (shared_symbols). ripgrep and the
// client's symbol search run on the user's machine; nothing is read or written here.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Not mine for any other name.
tools::ArmReply code_search_tool(const T2Call& call, const std::string& base);

// rg's "path:line:text" lines counted by the lower-cased extension of the file part (before
// the first ":"); "none" for a name without one.
nlohmann::json count_refs_by_extension(std::string_view rg_output);
// The names of the client's symbol entries that occur more than once, ascending, each with the
// files of its entries in order: [{"files", "name"}].
nlohmann::json shared_symbol_names(const nlohmann::json& symbols_answer);

}  // namespace qyx::tier2
