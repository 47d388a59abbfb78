// Text helpers the scanner shares: a byte-order mark skipped, the line split of the index (at "\n", a "\r" before it
// dropped, no empty last line), leading white space, stripping a character, identifier prefixes.
#pragma once
#include <cstddef>
#include <string_view>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::index {

// The text after a leading UTF-8 byte-order mark (files saved by some editors begin with one):
// left in, it would hide whatever the first line declares.
inline std::string_view without_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// Calls f(line_number, line) for each line, numbered from 1, until f returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0, no = 1;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    if (!f(no, line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
    ++no;
  }
}

// The text without its leading Unicode white space.
inline std::string_view trim_start_unicode(std::string_view s) {
  std::size_t i = 0;
  while (std::size_t n = core::unicode_space_len(s, i)) i += n;
  return s.substr(i);
}

// The text without every `c` at its start, and at both ends.
inline std::string_view strip_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}
inline std::string_view strip_both(std::string_view s, char c) {
  s = strip_leading(s, c);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The longest prefix of letters, digits (Unicode alphabetic or numeric) and "_".
inline std::string_view identifier_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '_' || (static_cast<unsigned char>(s[i]) < 0x80 &&
                        ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= '0' && s[i] <= '9')))) {
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) break;
    std::size_t next = i;
    const auto cp = core::decode_utf8(s, next);
    if (!cp || !core::is_alphanumeric(*cp)) break;
    i = next;
  }
  return s.substr(0, i);
}

}  // namespace qyx::index
