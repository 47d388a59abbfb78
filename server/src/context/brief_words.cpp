#include "context/brief_words.hpp"

#include <array>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "context/word_set.hpp"

namespace qyx::context {

namespace {

// Longest first; the first that applies is the only one removed.
constexpr std::array<std::string_view, 33> kEndings = {
    "ами", "ями", "ого", "ему", "ыми", "ими", "ая", "ый", "ой", "ое", "ые", "ых", "ам", "ям", "ах", "ях", "ом",
    "ем",  "ов",  "ев",  "ий",  "ия",  "ию", "ей", "ии", "ы",  "и",  "а",  "я",  "е",  "у",  "ю",  "о"};

}  // namespace

std::vector<std::string> brief_words(std::string_view text) {
  std::vector<std::string> out;
  const std::string lower = core::unicode_lower(text);
  const std::string_view s(lower);
  std::size_t start = 0, chars = 0;
  auto close = [&](std::size_t end) {
    if (chars >= 2) out.emplace_back(s.substr(start, end - start));
    chars = 0;
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const auto cp = core::decode_utf8(s, i);
    if (cp && is_word_char(*cp)) {
      if (chars == 0) start = at;
      ++chars;
    } else {
      close(at);
    }
  }
  close(s.size());
  return out;
}

std::string stem_word(std::string_view word) {
  std::string w = core::unicode_lower(word);
  const std::size_t chars = core::utf8_length(w);
  for (std::string_view e : kEndings) {
    if (w.ends_with(e) && chars > core::utf8_length(e) + 2) {
      w.resize(w.size() - e.size());
      break;
    }
  }
  if (w.size() > 4 && w.back() == 's') w.pop_back();
  return w;
}

std::int64_t score_text_match(const StemSet& query, std::string_view text) {
  std::int64_t points = 0;
  StemSet seen;
  for (const std::string& word : brief_words(text)) {
    std::string stem = stem_word(word);
    if (stem.empty() || !seen.insert(stem).second) continue;
    if (query.contains(stem)) points += stem.size() > 5 ? 6 : 4;
  }
  return points;
}

}  // namespace qyx::context
