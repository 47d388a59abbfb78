/*
 * Splits text into words and tests how a word occurs in a text. Both paths rest on is_word_char,
 * so a change to it moves word_set and word_occurrence together and keeps their answers in step.
 */
#include "context/word_set.hpp"

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::context {

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    const char c = static_cast<char>(cp);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  return core::is_alphabetic(cp) || core::is_numeric(cp);
}

namespace {

// Whether the character that ends just before `end` / starts at `at` is a word character.
bool word_before(std::string_view s, std::size_t end) {
  if (end == 0) return false;
  // Steps back over UTF-8 continuation bytes to the start of the previous character.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto cp = core::decode_utf8(s, start);
  return cp && is_word_char(*cp);
}
bool word_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return false;
  const auto cp = core::decode_utf8(s, at);
  return cp && is_word_char(*cp);
}

}  // namespace

int word_occurrence(std::string_view lower, std::string_view word) {
  if (word.empty()) return 0;
  int found = 0;
  // Resumes one byte on, as a later hit may be a whole word: "test" in "latest test" is first
  // found inside "latest", then alone, giving 2.
  for (std::size_t at = lower.find(word); at != std::string_view::npos; at = lower.find(word, at + 1)) {
    found = 1;
    if (!word_before(lower, at) && !word_at(lower, at + word.size())) return 2;
  }
  return found;
}

void for_each_word_run(std::string_view s, std::size_t min_chars, const std::function<void(std::string_view)>& fn) {
  std::size_t start = 0, chars = 0;
  auto close = [&](std::size_t end) {
    // Needs min_chars of at least 1, or separators would report runs too.
    if (chars >= min_chars) fn(s.substr(start, end - start));
    chars = 0;
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    // Moves `i` past the character; a failed decode ends the word.
    const auto cp = core::decode_utf8(s, i);
    if (cp && is_word_char(*cp)) {
      if (chars == 0) start = at;
      ++chars;
    } else {
      close(at);
    }
  }
  // Reports a word that reaches the end of the text.
  close(s.size());
}

WordSet word_set(std::string_view text) {
  WordSet out;
  const std::string lower = core::unicode_lower(text);
  for_each_word_run(lower, 3, [&](std::string_view w) { out.emplace(w); });
  return out;
}

}  // namespace qyx::context
