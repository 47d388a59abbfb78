#include "context/word_set.hpp"

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::context {

namespace {

bool word_char(char32_t cp) {
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  return core::is_alphabetic(cp) || core::is_numeric(cp);
}

}  // namespace

WordSet word_set(std::string_view text) {
  WordSet out;
  const std::string lower = core::unicode_lower(text);
  std::string_view s(lower);
  std::size_t start = 0, chars = 0;
  auto close = [&](std::size_t end) {
    if (chars >= 3) out.emplace(s.substr(start, end - start));
    chars = 0;
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const auto cp = core::decode_utf8(s, i);
    if (cp && word_char(*cp)) {
      if (chars == 0) start = at;
      ++chars;
    } else {
      close(at);
    }
  }
  close(s.size());
  return out;
}

}  // namespace qyx::context
