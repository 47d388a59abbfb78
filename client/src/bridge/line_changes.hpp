// Line ends brought to LF, and how many lines a change of a text added and removed (the two
// texts compared as multisets of lines, not as a diff).
#pragma once
#include <string>
#include <string_view>

#include "common/core/line_changes.hpp"

namespace qyx::client::bridge {

// CR LF and then every lone CR become LF.
std::string normalize_newlines(std::string_view text);

// The counts live in common/core, shared with the server's batch replacement.
using core::LineChanges;
using core::count_line_changes;

}  // namespace qyx::client::bridge
