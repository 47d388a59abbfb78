// The result cap and the stand-in importance rating.
#include "agent/tool_result_cap.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "agent/tool_activity.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {

std::size_t tool_result_cap_for(int level, std::optional<std::string_view> cap_setting) {
  // A setting that does not parse, or is 0, falls through to the level formula. A usable one
  // overrides the level: 500 gives 2000 at every importance.
  if (cap_setting) {
    auto v = core::parse_unsigned(*cap_setting, std::numeric_limits<std::uint64_t>::max());
    if (v && *v != 0) return static_cast<std::size_t>(std::clamp<std::uint64_t>(*v, kMinToolResultCap, kMaxToolResultCap));
  }
  level = std::clamp(level, 0, 10);
  // The formula would give 34000 here; the top level stops at 32000, just above the 31400 of level
  // 9.
  if (level == 10) return 32000;
  return 8000 + 2600 * static_cast<std::size_t>(level);
}

std::size_t tool_result_cap(int level) {
  auto setting = core::env_get("QYX_TOOL_RESULT_CAP");
  // The view points into setting, so setting has to outlive the call.
  return tool_result_cap_for(level, setting ? std::optional<std::string_view>(*setting) : std::nullopt);
}

int default_tool_result_importance(std::string_view tool, std::string_view arguments, std::string_view result, bool ok) {
  int level = ok ? 3 : 6;
  const std::string lower = core::ascii_lower(result);
  constexpr std::array<std::string_view, 6> kErrorWords = {"error", "exception", "failed", "traceback", "denied",
                                                           "not found"};
  // Adds one in total however many words occur, even to a successful result that merely mentions
  // one. A failed edit tool call with "not found" in its result and a path in its arguments gets 6
  // + 1 + 1 + 1 = 9.
  if (std::any_of(kErrorWords.begin(), kErrorWords.end(),
                  [&](std::string_view w) { return lower.find(w) != std::string::npos; }))
    ++level;
  if (arguments.find('/') != std::string_view::npos || arguments.find('\\') != std::string_view::npos) ++level;
  if (is_edit_tool(tool)) ++level;
  if (tool.starts_with("mcp_")) ++level;
  if (tool == "read_image" || tool == "take_screenshot") --level;
  return std::clamp(level, 0, 10);
}

}  // namespace qyx::agent
