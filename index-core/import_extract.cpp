/*
 * Finds import names by matching text patterns line by line, without parsing the language.
 * extract_file_imports picks a language from the extension and hands each trimmed line to that
 * language's handler, which cuts out candidates and passes them to push_import. That function
 * cleans, bounds and de-duplicates them in the one list all lines share. Nothing else is carried
 * from line to line, so a statement spread over several lines counts only where one of its lines
 * matches alone.
 */
#include "index-core/import_extract.hpp"

#include <algorithm>

#include "common/core/strings.hpp"
#include "index-core/scan_text.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

namespace {

enum class Language { none, python, script, rust, csharp, go, java, css, html, markdown };

// Expects the extension lower-cased and without its dot. Languages with similar import lines share
// a handler, such as Kotlin with Java.
Language language_of(std::string_view ext) {
  if (ext == "py" || ext == "pyw") return Language::python;
  for (std::string_view e : {"js", "ts", "jsx", "tsx", "vue", "svelte", "dart"})
    if (ext == e) return Language::script;
  if (ext == "rs") return Language::rust;
  if (ext == "cs") return Language::csharp;
  if (ext == "go") return Language::go;
  if (ext == "java" || ext == "kt") return Language::java;
  if (ext == "css") return Language::css;
  if (ext == "html" || ext == "htm") return Language::html;
  if (ext == "md") return Language::markdown;
  return Language::none;
}

// The text after the first occurrence of `pattern`, when there is one.
std::optional<std::string_view> after(std::string_view s, std::string_view pattern) {
  const auto at = s.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  return s.substr(at + pattern.size());
}

// The text before the first occurrence of `pattern`, or all of it.
std::string_view before(std::string_view s, std::string_view pattern) { return s.substr(0, s.find(pattern)); }

// Moves `i` past white space and returns the rest; callers use either result. `i` must not exceed
// the size of `s`, or substr throws.
std::string_view skip_space(std::string_view s, std::size_t& i) {
  while (std::size_t n = core::unicode_space_len(s, i)) i += n;
  return s.substr(i);
}

using Out = std::vector<std::string>;

void push_quoted(Out& out, std::string_view s) {
  if (auto q = first_quoted_text(s)) push_import(out, *q);
}

// "from a.b import c" gives "a.b", the module and not the imported name. "import os, numpy as np"
// gives "os" and "numpy"; push_import trims the space left after the comma.
void python_line(Out& out, std::string_view l) {
  if (l.starts_with("from ")) {
    const std::string_view rest = l.substr(5);
    if (const auto at = rest.find(" import "); at != std::string_view::npos)
      push_import(out, core::trim_unicode(rest.substr(0, at)));
  } else if (l.starts_with("import ")) {
    std::string_view rest = l.substr(7);
    while (true) {
      const auto comma = rest.find(',');
      push_import(out, before(rest.substr(0, comma), " as "));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// The branches exclude each other, and each takes at most one name. An import without "from", such
// as `import "./a.css"`, uses the first quoted text of the rest.
void script_line(Out& out, std::string_view l) {
  if (l.starts_with("import ")) {
    std::string_view r = l.substr(7);
    if (auto f = after(r, " from ")) r = *f;
    else if (auto t = after(r, " from\t")) r = *t;
    push_quoted(out, r);
  } else if (l.starts_with("export ")) {
    if (auto f = after(l.substr(7), " from ")) push_quoted(out, *f);
  } else if (auto r = after(l, "require(")) {
    push_quoted(out, *r);
  } else if (auto d = after(l, "import(")) {
    push_quoted(out, *d);
  }
}

// Adds the path before a group, then each member without that path: "std::io::{self, Read};" gives
// "std::io", "self" and "Read". A group still open at the end of the line yields an empty member,
// which push_import drops.
void rust_use(Out& out, std::string_view u) {
  u = before(before(u, ";"), " as ");
  push_import(out, before(u, "::{"));
  const auto open = u.find("::{");
  if (open == std::string_view::npos) return;
  std::string_view group = u.substr(open + 3);
  // Cut at a nested group, so "b, c::{d, e}}" is split as "b, c".
  group = before(group, "::{");
  while (!group.empty() && group.back() == '}') group.remove_suffix(1);
  while (true) {
    const auto comma = group.find(',');
    push_import(out, core::trim_unicode(group.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    group.remove_prefix(comma + 1);
  }
}

// Takes the name from both "mod a;" and "mod a {".
void rust_mod(Out& out, std::string_view m) {
  m = m.substr(0, m.find_first_of(";{ "));
  if (!m.empty()) push_import(out, m);
}

void rust_line(Out& out, std::string_view l) {
  if (l.starts_with("pub use ")) rust_use(out, l.substr(8));
  else if (l.starts_with("use ")) rust_use(out, l.substr(4));
  else if (l.starts_with("mod ")) rust_mod(out, l.substr(4));
  else if (l.starts_with("pub mod ")) rust_mod(out, l.substr(8));
}

// "global using static System.Math;" loses both modifiers and gives "System.Math".
void csharp_line(Out& out, std::string_view l) {
  if (l.starts_with("global ")) l.remove_prefix(7);
  if (!l.starts_with("using ")) return;
  std::string_view u = before(l.substr(6), ";");
  while (u.starts_with("static ")) u.remove_prefix(7);
  push_import(out, u);
}

// "import (" holds no quote and adds nothing; the lines of such a block are recognised by their
// leading quote.
void go_line(Out& out, std::string_view l) {
  if (l.starts_with("import ")) push_quoted(out, l.substr(7));
  else if (l.starts_with('"')) push_quoted(out, l);
}

void java_line(Out& out, std::string_view l) {
  if (!l.starts_with("import ")) return;
  std::string_view r = l.substr(7);
  while (!r.empty() && r.back() == ';') r.remove_suffix(1);
  push_import(out, r);
}

// Both tests can hit the same text, as in `@import url("a.css")`; push_import keeps one copy.
void css_line(Out& out, std::string_view l) {
  if (const auto at = l.find("@import"); at != std::string_view::npos) push_quoted(out, l.substr(at));
  if (const auto at = l.find("url("); at != std::string_view::npos) push_quoted(out, l.substr(at));
}

// The quoted values of `name` followed by "=" anywhere in the line (data-src counts, srcset
// does not).
std::vector<std::string_view> attribute_values(std::string_view l, std::string_view name) {
  std::vector<std::string_view> values;
  std::size_t pos = 0;
  while (true) {
    const auto at = l.find(name, pos);
    if (at == std::string_view::npos) break;
    std::size_t i = at + name.size();
    skip_space(l, i);
    if (i >= l.size() || l[i] != '=') {
      // `i` is already past the name found, so the search always moves forward.
      pos = i;
      continue;
    }
    ++i;
    skip_space(l, i);
    if (i >= l.size()) break;
    const char quote = l[i];
    if (quote != '\'' && quote != '"') {
      pos = i;
      continue;
    }
    if (const auto close = l.find(quote, i + 1); close != std::string_view::npos)
      values.push_back(l.substr(i + 1, close - i - 1));
    // Resumes just after the opening quote, so an unclosed quote does not end the search and the
    // value's own text is searched too.
    pos = i + 1;
  }
  return values;
}

// A line's src values are added before its href values, whatever their order in the text.
void html_line(Out& out, std::string_view l) {
  for (std::string_view name : {"src", "href"})
    for (std::string_view v : attribute_values(l, name))
      if (is_local_link(v)) push_import(out, v);
}

void markdown_line(Out& out, std::string_view l) {
  for (std::size_t pos = 0;;) {
    const auto at = l.find("](", pos);
    if (at == std::string_view::npos) break;
    pos = at + 2;
    const auto close = l.find(')', pos);
    if (close == std::string_view::npos) continue;
    std::string_view target = l.substr(pos, close - pos);
    // "b.md#top" becomes "b.md", while a bare "#top" becomes empty and is refused by
    // is_local_link.
    target = target.substr(0, target.find_first_of("?#"));
    if (is_local_link(target)) push_import(out, target);
  }
  // A reference definition such as "[id]: ./b.md" has its target in the first run of text without
  // white space.
  if (auto def = after(l, "]: ")) {
    std::size_t i = 0;
    const std::string_view rest = skip_space(*def, i);
    std::size_t end = 0;
    while (end < rest.size() && core::unicode_space_len(rest, end) == 0) ++end;
    const std::string_view run = rest.substr(0, end);
    if (!run.empty() && is_local_link(run)) push_import(out, run);
  }
}

}  // namespace

// The order matters for a tail like "a);": the semicolon has to go before the loop can see the
// bracket.
void push_import(std::vector<std::string>& list, std::string_view candidate) {
  std::string_view s = core::trim_unicode(candidate);
  for (char c : {'"', '\'', ';', ','}) s = strip_both(s, c);
  while (!s.empty() && s.back() == ')') s.remove_suffix(1);
  s = core::trim_unicode(s);
  // A candidate that is too long is dropped whole, not shortened.
  if (s.empty() || s.size() >= kMaxImportBytes) return;
  if (std::find(list.begin(), list.end(), s) != list.end()) return;
  list.emplace_back(s);
}

// A quote that never closes is passed over, so `it's "x"` gives "x" without its quotes.
std::optional<std::string_view> first_quoted_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\'' && text[i] != '"') continue;
    const auto close = text.find(text[i], i + 1);
    if (close != std::string_view::npos) return text.substr(i + 1, close - i - 1);
  }
  return std::nullopt;
}

// A path with a single leading slash, such as "/img/a.png", counts as local.
bool is_local_link(std::string_view text) {
  const std::string_view s = core::trim_unicode(text);
  if (s.empty() || s.front() == '#') return false;
  for (std::string_view p : {"http://", "https://", "mailto:", "tel:", "javascript:", "data:", "//"})
    if (s.starts_with(p)) return false;
  return true;
}

std::vector<std::string> extract_file_imports(std::string_view ext, std::string_view text) {
  // A byte order mark left in place would keep the first line from matching its prefix.
  text = without_bom(text);
  std::vector<std::string> out;
  const Language lang = language_of(ext);
  if (lang == Language::none) return out;
  for_each_line(text, [&](std::size_t n, std::string_view line) {
    if (n > kMaxScannedLines) return false;
    const std::string_view l = core::trim_unicode(line);
    // Skips blank lines, line comments, the inner lines of block comments and a "#!" line before a
    // handler sees them.
    if (l.empty() || l.starts_with("//") || l.starts_with('*') || l.starts_with("#!")) return true;
    switch (lang) {
      case Language::python: python_line(out, l); break;
      case Language::script: script_line(out, l); break;
      case Language::rust: rust_line(out, l); break;
      case Language::csharp: csharp_line(out, l); break;
      case Language::go: go_line(out, l); break;
      case Language::java: java_line(out, l); break;
      case Language::css: css_line(out, l); break;
      case Language::html: html_line(out, l); break;
      case Language::markdown: markdown_line(out, l); break;
      case Language::none: break;
    }
    // Tested after the whole line, so the list can pass the limit: 149 entries and a line with
    // three new ones end at 152.
    return out.size() < kMaxFileImports;
  });
  return out;
}

}  // namespace qyx::index
