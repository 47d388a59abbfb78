// Saved searches run again or forgotten (search_check, search_delete) and the registry of
// symbol indexes (list_symbol_indexes, switch_symbol_index): saved_searches.json and
// indexes.json of the data folder, changed under the data files' lock.
#pragma once
#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Not mine for any other name.
tools::ArmReply saved_search_tool(const T2Call& call, const std::string& base);

// The rg line of a saved search (an object with `query` and optionally `path`, `file`, `lang`)
// in the base folder; nothing when it has no query to run.
std::optional<std::string> saved_search_line(const nlohmann::json& saved, std::string_view base);

}  // namespace qyx::tier2
