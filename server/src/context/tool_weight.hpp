// How much a tool result matters to the rest of the turn, and how many characters of it the
// conversation keeps: the weight 0..10 of one result and the cap that weight earns.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace qyx::context {

inline constexpr std::size_t kMinToolResultCap = 2000;
inline constexpr std::size_t kMaxToolResultCap = 200000;

// Weight 0..10 of one result: 1 for a call judged ok, 4 for a failed one; +3 for an error word
// in the lower-cased result, +1 for a slash or backslash in it, +2 for edit, command, search
// and test tools, +1 for MCP and AutoCAD tools, −1 for read_image and take_screenshot, +1 when
// the argument text (case kept) holds "plan", "spec" or "path". `result` is the text the model
// will read, without the pictures the turn took out of it.
int looks_like_tool_error(std::string_view tool, std::string_view arguments, std::string_view result, bool ok);

// The cap in characters for a weight (0..10; higher counts as 10): a QYX_TOOL_RESULT_CAP value
// (unsigned decimal, optional "+", not 0) clamped to 2000..200000, otherwise 8000 + 2600 ×
// weight below 10 and 32000 at 10.
std::size_t tool_result_cap(int weight);
// The same with the variable's value given.
std::size_t tool_result_cap_for(int weight, std::optional<std::string_view> cap_setting);

}  // namespace qyx::context
