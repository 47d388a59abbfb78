// The class name of a failed tool result and the recovery hint appended to it, both found by
// case-insensitive fragments of the result text.
#pragma once
#include <string>
#include <string_view>

namespace qyx::agent {

// "timeout", "client_disconnected", "not_found", "sandbox", "mcp", "com", "http_403" or "error".
std::string classify_tool_error(std::string_view text);

// A hint for the model, or "" when no rule applies. Tool names are compared exactly.
std::string tool_error_hint(std::string_view tool, std::string_view text);

// What stands between a failed call's result and its hint; readers of stored results (the
// Markdown export) find the result's own text before it.
inline constexpr std::string_view kToolHintMarker = "\n\n⚠ HINT: ";

}  // namespace qyx::agent
