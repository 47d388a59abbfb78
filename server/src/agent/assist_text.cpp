/*
 * Normalises path arguments and widens search text, with no state kept between calls. A request
 * with Cyrillic letters is lower-cased, checked against a table of Russian stems and given the
 * matching English words, so a search can hit English text too.
 */
#include "agent/assist_text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "context/project_path.hpp"

namespace qyx::assist {

std::string unquote_arg(std::string_view text) { return context::unquote_arg(text); }

namespace {

// Russian stems of finite-element work and the English words searched for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kFemStems{{
    {"матриц", "matrix"},
    {"жёсткост", "stiffness"},
    {"жесткост", "stiffness"},
    {"сборк", "assembly assemble"},
    {"слау", "linear system solve"},
    {"решен", "solve"},
    {"нагруз", "load force"},
    {"перемещ", "displacement"},
    {"элемент", "element"},
    {"модел", "model"},
    {"контакт", "contact"},
    {"устойчивост", "buckling"},
    {"динамик", "dynamics"},
    {"частот", "frequency"},
    {"стерж", "beam truss"},
    {"опор", "support"},
}};

// U+0400..U+04FF is encoded as a lead byte 0xD0..0xD3 followed by one continuation byte.
bool has_cyrillic(std::string_view s) {
  // The loop stops one byte early because a lead byte at the very end has no continuation byte to
  // test.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xD0 && c <= 0xD3 && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) return true;
  }
  return false;
}

}  // namespace

std::string detect_fem_keywords(std::string_view text) {
  if (!has_cyrillic(text)) return std::string(text);
  const std::string low = core::unicode_lower(text);
  std::vector<std::string_view> words;
  for (const auto& [stem, english] : kFemStems) {
    // Stems match anywhere in the text, which covers inflected endings but also hits inside longer
    // words.
    if (low.find(stem) == std::string::npos) continue;
    // A table entry may hold several words: "load force" is cut at the space into two, and pos
    // passes size() after the last one.
    for (std::size_t pos = 0; pos <= english.size();) {
      std::size_t sp = english.find(' ', pos);
      if (sp == std::string_view::npos) sp = english.size();
      if (sp > pos) words.push_back(english.substr(pos, sp - pos));
      pos = sp + 1;
    }
  }
  if (words.empty()) return std::string(text);
  // unique drops equal neighbours only, so the sort comes first; "жёсткост" and "жесткост" can
  // both add "stiffness".
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::string out(text);
  for (std::string_view w : words) {
    out += ' ';
    out += w;
  }
  return out;
}

}  // namespace qyx::assist
