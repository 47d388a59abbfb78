#include "context/brief_words.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>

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

namespace {

// A text's stems, each once, with the points a match of it gives, in the order they come.
using TextStems = std::vector<std::pair<std::string, std::int64_t>>;

TextStems stems_of(std::string_view text) {
  std::string owned;
  std::string_view lower;
  if (auto view = core::unicode_lower_view(text)) {
    lower = *view;
  } else {
    owned = core::unicode_lower(text);
    lower = owned;
  }
  TextStems out;
  for_each_word_run(lower, 2, [&](std::string_view word) {
    std::string stem = stem_lower(std::string(word));
    if (stem.empty() || std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == stem; })) return;
    const std::int64_t points = stem.size() > 5 ? 6 : 4;
    out.emplace_back(std::move(stem), points);
  });
  return out;
}

// Every brief scores the same catalogue texts: their stems are kept by text, read under a
// shared lock, and the whole table is dropped when it reaches its bound.
struct StemMemo {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const TextStems>> map;
};
constexpr std::size_t kMemoTexts = 8192;
StemMemo& stem_memo() {
  static auto* m = new StemMemo();  // never freed: briefs may run while the process ends
  return *m;
}

std::shared_ptr<const TextStems> memo_stems(std::string_view text) {
  auto& m = stem_memo();
  const std::string key(text);
  {
    std::shared_lock lk(m.mu);
    if (auto it = m.map.find(key); it != m.map.end()) return it->second;
  }
  auto stems = std::make_shared<const TextStems>(stems_of(text));
  std::unique_lock lk(m.mu);
  if (m.map.size() >= kMemoTexts) m.map.clear();
  m.map.emplace(key, stems);
  return stems;
}

}  // namespace

std::int64_t score_text_match(const StemSet& query, std::string_view text) {
  std::int64_t points = 0;
  for (const auto& [stem, p] : *memo_stems(text))
    if (query.contains(stem)) points += p;
  return points;
}

}  // namespace qyx::context
