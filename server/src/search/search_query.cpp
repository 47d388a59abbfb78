/*
 * Splits a search line into tokens at white space outside quotes, then files each token as a term
 * of the current OR-group, a negated word or a filter value. The tests run in a fixed order and
 * the first that fits wins: operator words, prefixed filters, negation, a pattern between slashes,
 * plain word. Quotes are removed while splitting, so these tests see only the joined text. A
 * separate table maps language names to file globs.
 */
#include "search/search_query.hpp"

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::search {

namespace {

// Tokens split at Unicode white space outside quotes; a quoted stretch joins its token.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string cur;
  char quote = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (quote == 0) {
      // A Unicode space may take several bytes, so its whole length is skipped. The input path:"a
      // b" c gives the two tokens path:a b and c.
      if (const std::size_t ws = core::unicode_space_len(text, i); ws > 0) {
        if (!cur.empty()) tokens.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is cleared before it is used again.
        cur.clear();
        i += ws;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        ++i;
        continue;
      }
    } else if (c == quote) {
      // Only the kind of quote that opened the stretch closes it; an apostrophe inside double
      // quotes is ordinary text.
      quote = 0;
      ++i;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  // The last token has no separator after it. A quote left open ends here too, with its text kept.
  if (!cur.empty()) tokens.push_back(std::move(cur));
  return tokens;
}

// The pointer reaches into `q`. Prefixes match in lower case only, unlike the operator words.
std::string* filter_field(SearchQuery& q, std::string_view prefix) {
  if (prefix == "path") return &q.path;
  if (prefix == "file") return &q.file;
  if (prefix == "lang") return &q.lang;
  if (prefix == "repo") return &q.repo;
  if (prefix == "type") return &q.type;
  if (prefix == "symbol") return &q.symbol;
  return nullptr;
}

}  // namespace

SearchQuery parse_search_query(std::string_view text) {
  SearchQuery q;
  q.groups.emplace_back();
  bool negate_next = false;
  for (std::string& tok : tokenize(text)) {
    if (tok.size() == 2 && core::iequals(tok, "or")) {
      // The query a or b c gives the groups {a} and {b, c}. A leading, trailing or doubled OR
      // leaves an empty group, which is erased after the loop.
      q.groups.emplace_back();
      continue;
    }
    if (tok.size() == 3 && core::iequals(tok, "and")) continue;
    if (tok.size() == 3 && core::iequals(tok, "not")) {
      negate_next = true;
      continue;
    }
    if (const std::size_t colon = tok.find(':'); colon != std::string::npos) {
      const std::string_view prefix = std::string_view(tok).substr(0, colon);
      std::string value = tok.substr(colon + 1);
      // A repeated filter keeps its last value. An unknown prefix falls through, so std::sort
      // stays one plain term.
      if (std::string* field = filter_field(q, prefix)) {
        *field = std::move(value);
        continue;
      }
      if (prefix == "regex") {
        q.groups.back().push_back({std::move(value), true});
        continue;
      }
    }
    if (tok.size() > 1 && tok.front() == '-') {
      q.negated.push_back(core::unicode_lower(std::string_view(tok).substr(1)));
      negate_next = false;
    } else if (negate_next) {
      q.negated.push_back(core::unicode_lower(tok));
      negate_next = false;
    } else if (tok.size() >= 3 && tok.front() == '/' && tok.back() == '/') {
      q.groups.back().push_back({tok.substr(1, tok.size() - 2), true});
    } else {
      q.groups.back().push_back({std::move(tok), false});
    }
  }
  std::erase_if(q.groups, [](const auto& g) { return g.empty(); });
  // Runs after the erasure, so a query of negated words alone still gets its one empty group.
  if (q.groups.empty() && q.symbol.empty()) q.groups.emplace_back();
  return q;
}

std::optional<std::string> lang_glob(std::string_view lang) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"py", "*.py"},   {"python", "*.py"},     {"rs", "*.rs"}, {"rust", "*.rs"}, {"js", "*.js"},
      {"javascript", "*.js"}, {"ts", "*.ts"},   {"typescript", "*.ts"}, {"go", "*.go"}, {"cs", "*.cs"},
      {"csharp", "*.cs"}, {"cpp", "*.cpp"},     {"c++", "*.cpp"}, {"dart", "*.dart"},
  };
  const std::string name = core::unicode_lower(lang);
  for (const auto& [n, glob] : kTable)
    if (n == name) return std::string(glob);
  return std::nullopt;
}

}  // namespace qyx::search
