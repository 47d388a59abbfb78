// How much of a tool result the conversation keeps: the cap for a result's importance level,
// and the stand-in importance rating used until the context manager rates results itself.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace qyx::agent {

inline constexpr std::size_t kMinToolResultCap = 2000;
inline constexpr std::size_t kMaxToolResultCap = 200000;

// The cap in characters for an importance level (0..10; higher levels count as 10): a
// QYX_TOOL_RESULT_CAP value (unsigned decimal, optional "+", not 0) clamped to 2000..200000,
// otherwise 8000 + 2600 × level below 10 and 32000 at 10.
std::size_t tool_result_cap(int level);
// The same with the variable's value given.
std::size_t tool_result_cap_for(int level, std::optional<std::string_view> cap_setting);

// Importance 0..10 of one result: a failed call starts higher; error words in the result, path
// separators in the arguments, edit tools and MCP tools raise it; read_image and
// take_screenshot results lower it by one.
int default_tool_result_importance(std::string_view tool, std::string_view arguments, std::string_view result, bool ok);

}  // namespace qyx::agent
