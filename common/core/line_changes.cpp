/*
 * Counts added and removed lines by splitting both texts into views and matching equal lines one
 * for one, whatever their order. The views point into the caller's texts, so nothing is copied.
 */
#include "common/core/line_changes.hpp"

#include <unordered_map>
#include <vector>

namespace qyx::core {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a CR before an LF is dropped; one ending an unterminated last line stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// Lines of `a` that find no equal line of `b` left to take.
std::size_t unmatched(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, std::size_t> left;
  for (auto l : b) ++left[l];
  std::size_t n = 0;
  // Each match uses up one copy: old lines a, a, b against new a, c give 1 added and 2 removed.
  for (auto l : a) {
    auto it = left.find(l);
    if (it == left.end() || it->second == 0) ++n;
    else --it->second;
  }
  return n;
}

}  // namespace

LineChanges count_line_changes(std::string_view old_text, std::string_view new_text) {
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  return {unmatched(new_lines, old_lines), unmatched(old_lines, new_lines)};
}

}  // namespace qyx::core
