#include "context/brief_words.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "context/word_set.hpp"

namespace qyx::context {

namespace {

// Longest first; the first that applies is the only one removed. Two bytes a letter.
constexpr std::array<std::string_view, 33> kEndings = {
    "ами", "ями", "ого", "ему", "ыми", "ими", "ая", "ый", "ой", "ое", "ые", "ых", "ам", "ям", "ах", "ях", "ом",
    "ем",  "ов",  "ев",  "ий",  "ия",  "ию", "ей", "ии", "ы",  "и",  "а",  "я",  "е",  "у",  "ю",  "о"};

}  // namespace

std::vector<std::string> brief_words(std::string_view text) {
  std::vector<std::string> out;
  const std::string lower = core::unicode_lower(text);
  for_each_word_run(lower, 2, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

namespace {

// The stem of an already lower-cased word.
std::string stem_lower(std::string w) {
  // Every ending is Cyrillic, so a word ending in an ASCII byte (most tool texts) has none.
  const bool cyrillic_end = !w.empty() && static_cast<unsigned char>(w.back()) >= 0x80;
  const std::size_t chars = cyrillic_end ? core::utf8_length(w) : 0;
  for (std::string_view e : cyrillic_end ? std::span<const std::string_view>(kEndings) : std::span<const std::string_view>()) {
    if (w.ends_with(e) && chars > e.size() / 2 + 2) {
      w.resize(w.size() - e.size());
      break;
    }
  }
  if (w.size() > 4 && w.back() == 's') w.pop_back();
  return w;
}

}  // namespace

std::string stem_word(std::string_view word) { return stem_lower(core::unicode_lower(word)); }

std::int64_t score_text_match(const StemSet& query, std::string_view text) {
  // Runs for every tool, skill and MCP text of every brief: the lower case goes into the
  // thread's buffer and only the stems that match are remembered.
  std::string owned;
  std::string_view lower;
  if (auto view = core::unicode_lower_view(text)) {
    lower = *view;
  } else {
    owned = core::unicode_lower(text);
    lower = owned;
  }
  std::int64_t points = 0;
  std::vector<std::string> counted;
  for_each_word_run(lower, 2, [&](std::string_view word) {
    std::string stem = stem_lower(std::string(word));
    if (stem.empty() || !query.contains(stem)) return;
    if (std::find(counted.begin(), counted.end(), stem) != counted.end()) return;
    points += stem.size() > 5 ? 6 : 4;
    counted.push_back(std::move(stem));
  });
  return points;
}

}  // namespace qyx::context
