// A literal text replaced across the files a glob selects in the user's project, with the lines
// each written file gained and lost.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Every occurrence of `pattern` (not empty), left to right without overlap.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

// {"changed", "edits"}; a blank pattern adds "error" and asks the client nothing. BatchStopped
// when the call's stop token ended a wait.
nlohmann::json batch_replace(const T2Call& call);

}  // namespace qyx::tier2
