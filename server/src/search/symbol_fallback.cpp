/*
 * Answers class hierarchy and reference questions by reading source text line by line. Both
 * lookups take the same path: inside_project admits the file, symbol_at_position picks the
 * identifier at the cursor, a keyword there gives way to a name on that line, and walk_project
 * feeds source files to a line scan. The hierarchy gathers class headers first and links them by
 * name afterwards, while references are matched as the lines are read. No results are kept between
 * calls, so each request reads the files anew. The last two functions stand apart and filter
 * search hits by path.
 */
#include "search/symbol_fallback.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::search {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Bounds the files one scan reads. The hierarchy scan passes over files beyond it, while the
// reference scan ends its walk there.
constexpr std::size_t kMaxFiles = 3000;
constexpr std::size_t kMaxRefs = 200;
// Russian for "could not determine the symbol". It also answers a path that inside_project
// refuses, so the two cases look alike to the caller.
constexpr const char* kNoSymbol = "не удалось определить символ";

// Works on code points with Unicode classes, so a Cyrillic name is one identifier. This is why
// lines are decoded before they are scanned.
bool ident_char(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)); }

// The loop has no step of its own: decode_utf8 must move i forward even on a bad byte. A failure
// becomes U+FFFD, and indexes into the result count code points, not bytes.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(core::decode_utf8(s, i).value_or(U'\uFFFD'));
  return out;
}
std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) core::append_utf8(out, c);
  return out;
}

std::optional<std::string> read_text(const std::string& path) {
  auto text = core::read_file(path);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// Gives at least one line: empty text yields one empty line, and a final newline yields an empty
// last line. A carriage return is dropped only before a newline.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> line_of(const std::string& path, std::uint64_t line) {
  const auto text = read_text(path);
  if (!text) return std::nullopt;
  auto lines = split_lines(*text);
  const std::uint64_t n = line == 0 ? 1 : line;
  if (n > lines.size()) return std::nullopt;
  return std::move(lines[n - 1]);
}

// The run of identifier characters that starts at `i`.
std::u32string ident_run(std::u32string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && ident_char(s[j])) ++j;
  return std::u32string(s.substr(i, j - i));
}

bool space32(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
std::size_t skip_space(std::u32string_view s, std::size_t i) {
  while (i < s.size() && space32(s[i])) ++i;
  return i;
}

// The part after the last dot: "a.test.ts" gives "ts", while ".ts" has no extension. Case is kept.
std::string extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// With the sandbox on (QYX_SANDBOX "1") the scans read only files that lie inside the project
// once every link is resolved: the model's path may name any file of the server otherwise.
bool inside_project(const std::string& file, const std::string& root) {
  if (!core::env_equals("QYX_SANDBOX", "1") || core::trim_unicode(root).empty()) return true;
  std::error_code ec;
  // canonical resolves links and dot segments but fails on a path that doesn't exist, so a missing
  // root or file is refused.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real_file = fs::canonical(file, ec);
  if (ec) return false;
  // Compares whole path components, not text: with root /srv/app, the file /srv/app2/x is refused
  // although its string starts with the root's.
  auto r = real_root.begin(), f = real_file.begin();
  for (; r != real_root.end(); ++r, ++f)
    if (f == real_file.end() || *r != *f) return false;
  return true;
}

// Walks the project depth-first as a stack: a folder's files at once, its subfolders after,
// the last found first. `visit` returns false to end the walk.
template <typename Visit>
void walk_project(const std::string& root, const std::vector<std::string_view>& exts, Visit visit) {
  static constexpr std::array<std::string_view, 7> kSkip = {".git", "dist", "venv", "build", ".venv", "target", "node_modules"};
  std::vector<fs::path> stack{fs::path(root)};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::error_code sec;
      // Links are handled before ordinary entries because is_directory and is_regular_file follow
      // them. A linked folder is never entered, so a link to a parent can't make the walk loop; a
      // linked file is visited only if its target passes inside_project.
      if (entry.is_symlink(sec)) {
        if (!entry.is_directory(sec) && entry.is_regular_file(sec) &&
            std::find(exts.begin(), exts.end(), extension_of(entry.path())) != exts.end() &&
            inside_project(entry.path().string(), root))
          if (!visit(entry.path().string())) return;
        continue;
      }
      if (entry.is_directory(sec)) {
        const std::string name = entry.path().filename().string();
        if (std::find(kSkip.begin(), kSkip.end(), name) == kSkip.end()) stack.push_back(entry.path());
      } else if (std::find(exts.begin(), exts.end(), extension_of(entry.path())) != exts.end()) {
        if (!visit(entry.path().string())) return;
      }
    }
  }
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

std::optional<std::string> symbol_at_position(const std::string& path, std::uint64_t line, std::uint64_t col) {
  const auto text = line_of(path, line);
  if (!text) return std::nullopt;
  const std::u32string chars = decode(*text);
  if (chars.empty()) return std::nullopt;
  // The column is clamped to the last character, then moves right to an identifier. In "
  // foo(bar)" column 1 gives "foo"; column 6 is the "(", so the scan moves on to "bar".
  std::size_t i = std::min<std::uint64_t>(col == 0 ? 0 : col - 1, chars.size() - 1);
  while (i < chars.size() && !ident_char(chars[i])) ++i;
  if (i >= chars.size()) return std::nullopt;
  std::size_t a = i, b = i;
  while (a > 0 && ident_char(chars[a - 1])) --a;
  while (b < chars.size() && ident_char(chars[b])) ++b;
  return encode(std::u32string_view(chars).substr(a, b - a));
}

// Counts open angle brackets and keeps characters only at depth zero, so nested arguments go too:
// "Map<K, List<V>> " becomes "Map".
std::string clean_type_name(std::string_view text) {
  std::string out;
  int depth = 0;
  for (char c : text) {
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (depth == 0) out.push_back(c);
  }
  return std::string(core::trim_unicode(out));
}

std::optional<ClassHeader> parse_class_decl(std::string_view line) {
  const auto at = line.find("class ");
  if (at == std::string_view::npos) return std::nullopt;
  // Text before the keyword must end with a modifier, so "export class A" passes while "// a class
  // of" is refused.
  const std::string_view before = core::trim_unicode(line.substr(0, at));
  if (!before.empty()) {
    bool ok = false;
    for (std::string_view w : {"export", "public", "private", "abstract", "final", "static"}) ok = ok || before.ends_with(w);
    if (!ok) return std::nullopt;
  }
  const std::u32string rest = decode(line.substr(at + 6));
  std::size_t i = skip_space(rest, 0);
  const std::u32string name = ident_run(rest, i);
  if (name.empty()) return std::nullopt;
  i = skip_space(rest, i + name.size());
  ClassHeader h{encode(name), {}};
  const std::string tail = encode(std::u32string_view(rest).substr(i));
  auto pieces = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
      const auto c = s.find(',', start);
      out.push_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
      if (c == std::string_view::npos) break;
      start = c + 1;
    }
    return out;
  };
  // For "class Foo extends Bar<T> {" the tail is "extends Bar<T> {"; dropping seven bytes and
  // cutting at the brace leaves " Bar<T> ", which clean_type_name turns into "Bar". With no brace
  // on the line, find gives npos and the whole rest is the list.
  if (tail.starts_with("extends")) {
    std::string_view list = std::string_view(tail).substr(7);
    list = list.substr(0, list.find('{'));
    for (auto p : pieces(list)) {
      std::string b = clean_type_name(p);
      if (!b.empty() && b.find('(') == std::string::npos) h.bases.push_back(std::move(b));
    }
  } else if (tail.starts_with("(")) {
    std::string_view list = std::string_view(tail).substr(1);
    list = list.substr(0, list.find(')'));
    for (auto p : pieces(list)) {
      std::string b = clean_type_name(p.substr(0, p.find('=')));
      if (!b.empty()) h.bases.push_back(std::move(b));
    }
  }
  return h;
}

json fallback_type_hierarchy(const std::string& path, std::uint64_t line, std::uint64_t col, const std::string& root) {
  const json none{{"supertypes", json::array()}, {"subtypes", json::array()}, {"error", kNoSymbol}};
  if (!inside_project(path, root)) return none;
  auto symbol = symbol_at_position(path, line, col);
  if (!symbol) return none;
  // On a keyword, the name declared on the line is meant: with the cursor on "class" in "class
  // Foo(Bar):" the symbol becomes Foo. If the line holds neither a class header nor "def ", the
  // keyword itself stays the symbol.
  if (one_of(*symbol, {"fn", "def", "func", "enum", "class", "struct", "public", "export", "abstract", "interface"})) {
    if (auto text = line_of(path, line)) {
      if (auto decl = parse_class_decl(*text)) {
        symbol = decl->name;
      } else if (const auto d = text->find("def "); d != std::string::npos) {
        symbol = encode(ident_run(decode(text->substr(d + 4)), 0));
      }
    }
  }
  if (symbol->empty()) return none;

  struct Decl {
    std::string name, file;
    std::vector<std::string> bases;
    std::uint64_t line;
  };
  // All headers are collected before any link is made, since a base may turn up later in the walk
  // than the class that names it.
  std::vector<Decl> decls;
  std::string base_root = root;
  while (!base_root.empty() && (base_root.back() == '/' || base_root.back() == '\\')) base_root.pop_back();
  std::size_t seen = 0;
  walk_project(base_root, {"py", "ts", "js", "cs", "kt", "tsx", "jsx", "java"}, [&](const std::string& file) {
    if (++seen > kMaxFiles) return true;
    const auto text = read_text(file);
    if (!text) return true;
    std::uint64_t n = 0;
    for (const auto& l : split_lines(*text)) {
      ++n;
      if (auto h = parse_class_decl(l)) decls.push_back({std::move(h->name), file, std::move(h->bases), n});
    }
    return true;
  });

  json supers = json::array(), subs = json::array();
  auto push = [](json& list, json item) {
    if (!list.empty() && list.back()["name"] == item["name"]) return;
    list.push_back(std::move(item));
  };
  for (const auto& d : decls) {
    if (d.name != *symbol) continue;
    for (const auto& b : d.bases) {
      // The link is by bare name, and the first declaration found wins when several files share
      // it. A base not found among the scanned headers keeps its name, with null file and line.
      auto found = std::find_if(decls.begin(), decls.end(), [&](const Decl& x) { return x.name == b; });
      if (found != decls.end())
        push(supers, {{"name", b}, {"file", found->file}, {"line", found->line}});
      else
        push(supers, {{"name", b}, {"file", nullptr}, {"line", nullptr}});
    }
  }
  for (const auto& d : decls)
    if (std::find(d.bases.begin(), d.bases.end(), *symbol) != d.bases.end())
      push(subs, {{"name", d.name}, {"file", d.file}, {"line", d.line}});
  return {{"supertypes", std::move(supers)}, {"subtypes", std::move(subs)}, {"source", "ast-fallback"}, {"symbol", *symbol}};
}

json fallback_find_references(const std::string& path, std::uint64_t line, std::uint64_t col, const std::string& root) {
  const json none{{"calls", json::array()}, {"error", kNoSymbol}};
  if (!inside_project(path, root)) return none;
  auto symbol = symbol_at_position(path, line, col);
  if (!symbol) return none;
  static const std::initializer_list<std::string_view> kKeywords = {"fn",    "def",   "pub",    "let",   "func",
                                                                    "async", "const", "class",  "static", "struct"};
  // From a keyword, takes the first word on the line that isn't in the longer list below: "pub
  // async fn load(" gives "load". If there is no such word, the keyword stays the symbol.
  if (one_of(*symbol, kKeywords)) {
    if (auto text = line_of(path, line)) {
      const std::u32string chars = decode(*text);
      std::size_t i = skip_space(chars, 0);
      while (i < chars.size()) {
        if (!ident_char(chars[i])) {
          ++i;
          continue;
        }
        const std::string run = encode(ident_run(chars, i));
        i += ident_run(chars, i).size();
        if (one_of(run, {"fn", "def", "pub", "let", "func", "enum", "impl", "async", "const", "class", "trait", "static",
                         "struct"}))
          continue;
        symbol = run;
        break;
      }
    }
  }
  if (symbol->empty()) return none;

  json calls = json::array();
  std::size_t seen = 0;
  walk_project(root, {"rs", "py", "ts", "js", "go", "cs", "kt", "tsx", "jsx", "cpp", "java", "dart", "c", "h"},
               [&](const std::string& file) {
                 if (++seen > kMaxFiles || calls.size() >= kMaxRefs) return false;
                 const auto text = read_text(file);
                 if (!text) return true;
                 std::uint64_t n = 0;
                 for (const auto& l : split_lines(*text)) {
                   ++n;
                   const std::string_view body = core::trim_unicode(l);
                   if (body.starts_with("//") || body.starts_with("#")) continue;
                   // Only the first occurrence on a line is tested, so a line adds one entry at
                   // most. For "foo (x)" the match ends at 3, white space moves k to 4, and the
                   // "(" makes it a call; "foo::bar" counts too, "foo = 1" doesn't.
                   const auto at = l.find(*symbol);
                   if (at == std::string::npos) continue;
                   std::size_t k = at + symbol->size();
                   while (k < l.size() && core::unicode_space_len(l, k) > 0) k += core::unicode_space_len(l, k);
                   const std::string_view after = std::string_view(l).substr(k);
                   if (!after.starts_with("(") && !after.starts_with("::")) continue;
                   // Leaves out the line the question came from. The paths are compared as text,
                   // so path must be spelled as the walk spells it, starting with root.
                   if (file == path && n == line) continue;
                   calls.push_back({{"file", file}, {"line", n}, {"name", *symbol}});
                   if (calls.size() >= kMaxRefs) return false;
                 }
                 return true;
               });
  return {{"calls", std::move(calls)}, {"source", "rg-fallback"}, {"symbol", *symbol}};
}

// A hit without a string "file" has an empty path: a non-empty prefix drops it, and with no prefix
// it stays. The prefix is lower-cased here, but path_arg_lower must arrive in lower case.
bool keep_search_hit(std::string_view prefix, std::string_view path_arg_lower, const json& hit) {
  const auto it = hit.is_object() ? hit.find("file") : hit.end();
  const std::string p = (hit.is_object() && it != hit.end() && it->is_string()) ? core::unicode_lower(it->get<std::string>()) : "";
  if (!prefix.empty() && !p.starts_with(core::unicode_lower(prefix))) return false;
  // Naming either of these folders in the request lifts every exclusion below, .venv and target
  // included; the prefix test above still holds.
  if (core::contains(path_arg_lower, "obsolete") || core::contains(path_arg_lower, "_attic")) return true;
  for (std::string_view bad : {"obsoletepyversion/", "/_attic/", "/.venv/", "/target/", "/.qyx/"})
    if (core::contains(p, bad)) return false;
  // The list looks for "/_attic/" with a leading slash, which a relative path that starts with
  // that folder lacks.
  return !p.starts_with("_attic/");
}

void retain_unexcluded_paths(std::vector<json>& hits, std::string_view prefix, std::string_view path_arg_lower) {
  std::erase_if(hits, [&](const json& h) { return !keep_search_hit(prefix, path_arg_lower, h); });
}

}  // namespace qyx::search
