// Line ends brought to LF. The line-change counts of an edit are core::count_line_changes.
#pragma once
#include <string>
#include <string_view>

namespace qyx::client::bridge {

// CR LF and then every lone CR become LF.
std::string normalize_newlines(std::string_view text);

}  // namespace qyx::client::bridge
