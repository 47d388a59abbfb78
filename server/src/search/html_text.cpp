/*
 * Reduces HTML to plain text in three passes: tags are cut out, entities are decoded, then lines
 * are trimmed and blank ones dropped. Tags go first, so a "<" decoded from an entity stays text.
 * Trimming comes last, so a line holding only "&nbsp;" is dropped too.
 */
#include "search/html_text.hpp"

#include <array>
#include <utility>

#include "common/core/strings.hpp"

namespace qyx::search {
namespace {

// Every occurrence of `from` replaced by `to`, in one pass.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // `from` must not be empty: the search would find the same place again without end.
  std::size_t at = text.find(from);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (at != std::string::npos) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
    at = text.find(from, start);
  }
  out.append(text, start, std::string::npos);
  return out;
}

}  // namespace

std::string decode_html_entities(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool in_tag = false;
  // "a<b>c" gives "a c"; a "<" that is never closed drops all text after it.
  for (char c : html) {
    if (c == '>') {
      text += ' ';
      in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else if (!in_tag) {
      text += c;
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities = {{
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}}};
  for (const auto& [from, to] : kEntities) text = replace_all(std::move(text), from, to);

  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = core::trim_unicode(rest.substr(0, nl));
    if (!line.empty()) {
      out += line;
      out += '\n';
    }
    // npos + 1 wraps to 0, so without this break a last line lacking "\n" would repeat forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace qyx::search
