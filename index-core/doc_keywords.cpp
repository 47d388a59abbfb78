/*
 * Reduces a file to a short line of documentation and to a sorted set of search words. The two
 * steps are independent: the word step takes the documentation as an argument, so a caller that
 * wants its words runs the documentation step first. Source text is scanned line by line for
 * comment markers without parsing the language, while Markdown gives its first non-empty lines.
 * Nothing is kept between calls.
 */
#include "index-core/doc_keywords.hpp"

#include <algorithm>
#include <set>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/scan_text.hpp"

namespace qyx::index {

namespace {

constexpr std::size_t kDocScanLines = 80, kDocLines = 2, kDocLineChars = 180, kDocChars = 240;
constexpr std::size_t kMarkdownLines = 12, kMarkdownChars = 500;

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

std::string markdown_doc(std::string_view text) {
  std::vector<std::string_view> kept;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    // The inner trim brings the hashes to the front of an indented heading, the outer one removes
    // the space behind them.
    const std::string_view t = core::trim_unicode(strip_leading(core::trim_unicode(line), '#'));
    if (!t.empty()) kept.push_back(t);
    return kept.size() < kMarkdownLines;
  });
  return std::string(core::utf8_prefix(join(kept), kMarkdownChars));
}

// The text of a comment or docstring line; nothing for a line of code.
std::optional<std::string_view> comment_text(std::string_view t) {
  // A line that holds nothing but the quotes gives empty text, which the caller skips. Later
  // docstring lines without a marker of their own count as code.
  if (t.size() >= 3 && (t.starts_with("\"\"\"") || t.starts_with("'''")))
    return core::trim_unicode(strip_both(strip_both(t, '"'), '\''));
  for (std::string_view p : {"///", "//!", "//", "#", "/*", "*"})
    if (t.starts_with(p)) {
      for (char c : {'/', '!', '*', '#'}) t = strip_leading(t, c);
      return core::trim_unicode(t);
    }
  return std::nullopt;
}

}  // namespace

std::string extract_file_doc(std::string_view ext, std::string_view text) {
  text = without_bom(text);
  if (ext == "md") return markdown_doc(text);
  std::vector<std::string_view> kept;
  for_each_line(text, [&](std::size_t n, std::string_view line) {
    if (n > kDocScanLines) return false;
    const std::string_view t = core::trim_unicode(line);
    if (t.empty()) return true;
    const auto c = comment_text(t);
    // Code does not end the search, so a comment below the first statements still counts while it
    // is within the scanned lines.
    if (!c || c->empty()) return true;
    // Skipped lines do not use up one of the kDocLines places.
    if (c->size() >= 4 && (c->starts_with("TODO") || c->starts_with("http"))) return true;
    kept.push_back(core::utf8_prefix(*c, kDocLineChars));
    return kept.size() < kDocLines;
  });
  return std::string(core::utf8_prefix(join(kept), kDocChars));
}

std::vector<std::string> extract_file_keywords(std::string_view path, const std::vector<std::string>& names,
                                               std::string_view doc) {
  std::set<std::string, std::less<>> words;
  std::string lowered;
  // Lower-cases into one buffer, so a piece that is too short or already there costs no
  // allocation; ASCII pieces without ICU.
  auto add_lower = [&](std::string_view piece, std::size_t min_bytes, std::size_t max_bytes) {
    if (piece.empty()) return;
    const bool ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      lowered.assign(piece);
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else if (auto view = core::unicode_lower_view(piece)) {
      lowered.assign(*view);
    } else {
      lowered = core::unicode_lower(piece);
    }
    // Lengths are in bytes and taken after lower-casing, which can change them. A Cyrillic word of
    // two letters has 4 bytes and passes a minimum of 3, while "my" does not.
    if (lowered.size() >= min_bytes && lowered.size() <= max_bytes) words.insert(lowered);
  };
  constexpr std::size_t kAny = static_cast<std::size_t>(-1);

  // For "src/my_file.cpp" this adds src, file and cpp; "my" is too short.
  for (std::size_t start = 0; start <= path.size();) {
    const auto cut = path.find_first_of("./\\-_", start);
    const std::size_t end = cut == std::string_view::npos ? path.size() : cut;
    add_lower(path.substr(start, end - start), 3, kAny);
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }

  // Names split before each upper-case letter: a piece closed by one counts at any length, the
  // last piece only from 3 bytes (getHTTPValue: get, h, t, p, value).
  for (const std::string& name : names) {
    std::size_t piece = 0;
    for (std::size_t i = 0; i < name.size();) {
      // Decoding moves `i` past the character, so its start is kept: the capital belongs to the
      // next piece.
      const std::size_t at = i;
      const auto cp = core::decode_utf8(name, i);
      if (cp && core::is_upper(*cp)) {
        add_lower(std::string_view(name).substr(piece, at - piece), 1, kAny);
        piece = at;
      }
    }
    add_lower(std::string_view(name).substr(piece), 3, kAny);
  }

  // Runs one step past the last byte, where the end acts as a separator and closes the last word.
  for (std::size_t i = 0, word = 0; i <= doc.size();) {
    const std::size_t at = i;
    bool part = false;
    if (i < doc.size()) {
      const unsigned char b = static_cast<unsigned char>(doc[i]);
      if (b < 0x80) {
        ++i;
        part = b == '_' || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
      } else {
        const auto cp = core::decode_utf8(doc, i);
        part = cp && core::is_alphanumeric(*cp);
      }
    } else {
      ++i;
    }
    if (!part) {
      add_lower(doc.substr(word, at - word), 3, 40);
      word = i;
    }
  }

  std::vector<std::string> out;
  // The set is in ascending order, so stopping at the limit keeps the smallest words.
  for (auto it = words.begin(); it != words.end() && out.size() < kMaxFileKeywords; ++it) out.push_back(*it);
  return out;
}

}  // namespace qyx::index
