// The cut preview every turn record and event uses: the first N characters, then a marker only
// when something was left out.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/core/strings.hpp"

namespace qyx::agent {

inline constexpr std::string_view kPreviewMarker = "\n…[предпросмотр обрезан]…";

// The first `max_chars` characters of the text, followed by kPreviewMarker when it had more.
inline std::string preview_cut(std::string_view text, std::size_t max_chars) {
  std::string_view head = core::utf8_prefix(text, max_chars);
  std::string out(head);
  if (head.size() < text.size()) out += kPreviewMarker;
  return out;
}

}  // namespace qyx::agent
