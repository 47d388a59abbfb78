/*
 * Reads the text once from the front: each CR yields one LF and swallows an LF right behind it.
 */
#include "bridge/line_changes.hpp"

namespace qyx::client::bridge {

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace qyx::client::bridge
