/*
 * Adds up a weight for a tool result from plain text signs, then turns a weight into the number of
 * characters to keep. The two steps are separate: the caller passes the weight from the first to
 * the second, and a setting from the environment can override it.
 */
#include "context/tool_weight.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::context {
namespace {

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return core::contains(text, w); });
}

constexpr std::array<std::string_view, 8> kErrorWords = {"error",  "traceback", "exception", "panicked",
                                                         "failed", "exit code", "ошибка",    "не удалось"};
constexpr std::array<std::string_view, 16> kWeightyTools = {
    "write_file", "edit_file",     "smart_edit", "batch_replace", "apply_patch", "run_command",
    "run_python", "run_tests",     "check_project", "typecheck",  "grep",        "find_symbol",
    "lsp_",       "git_",          "cargo",      "test"};
constexpr std::array<std::string_view, 3> kPlanWords = {"plan", "spec", "path"};

}  // namespace

int looks_like_tool_error(std::string_view tool, std::string_view arguments, std::string_view result, bool ok) {
  int weight = ok ? 1 : 4;
  // Counted once, however many error words occur.
  if (holds_any(core::unicode_lower(result), kErrorWords)) weight += 3;
  if (result.find_first_of("/\\") != std::string_view::npos) weight += 1;
  const std::string name = core::unicode_lower(tool);
  if (holds_any(name, kWeightyTools)) weight += 2;
  if (core::contains(name, "autocad") || name.starts_with("mcp_")) weight += 1;
  if (name == "read_image" || name == "take_screenshot") weight -= 1;
  if (holds_any(arguments, kPlanWords)) weight += 1;
  // The signs can add up to more than 10: a failed "mcp_x__run_tests" with an error word, a slash
  // and a "path" argument gets 4 + 3 + 1 + 2 + 1 + 1 = 12, cut to 10.
  return std::clamp(weight, 0, 10);
}

std::size_t tool_result_cap_for(int weight, std::optional<std::string_view> cap_setting) {
  if (cap_setting) {
    // A usable setting wins over any weight; 0 or unparsable text falls through to the weight.
    auto v = core::parse_unsigned(*cap_setting, std::numeric_limits<std::uint64_t>::max());
    if (v && *v != 0) return static_cast<std::size_t>(std::clamp<std::uint64_t>(*v, kMinToolResultCap, kMaxToolResultCap));
  }
  weight = std::clamp(weight, 0, 10);
  // The formula gives 31400 at 9 and would give 34000 here.
  if (weight == 10) return 32000;
  return 8000 + 2600 * static_cast<std::size_t>(weight);
}

std::size_t tool_result_cap(int weight) { return tool_result_cap_for(weight, core::as_view(core::env_get("QYX_TOOL_RESULT_CAP"))); }

}  // namespace qyx::context
