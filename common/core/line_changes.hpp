// How many lines a change of a text added and removed: the two texts compared as multisets of
// lines, not as a diff.
#pragma once
#include <cstddef>
#include <string_view>

namespace qyx::core {

struct LineChanges {
  std::size_t added = 0;
  std::size_t removed = 0;
  bool operator==(const LineChanges&) const = default;
};
// Lines end at LF (a CR before it is not part of the line); no empty line after a final LF.
LineChanges count_line_changes(std::string_view old_text, std::string_view new_text);

}  // namespace qyx::core
