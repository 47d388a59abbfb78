/*
 * Turns the text of one source file into index data by matching line starts, without parsing the
 * language. Symbol extraction picks a pattern table by extension, walks the lines and hands each
 * name found to a sink that drops repeats and fills the result. Chunk building is separate: it
 * cuts the same kind of text into fixed line windows for the extensions it accepts. Both strip a
 * byte order mark first and work on views into the caller's text, copying only what they return.
 * The pattern tables are compile-time constants, so calls share no changing state.
 */
#include "index-core/symbol_extract.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/scan_text.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

struct Pattern {
  std::string_view text;
  std::string_view kind;
};

// The kind a pattern's own words give, so a table cannot pair a pattern with a wrong kind.
constexpr std::string_view kind_of(std::string_view p) {
  auto has = [&](std::string_view w) { return p.find(w) != std::string_view::npos; };
  // The first hit decides, so the order of these tests is the precedence. "pub static " answers
  // "const", while "def " and "func " hold none of the words and fall through to "fn".
  if (has("class")) return "class";
  if (has("struct")) return "struct";
  if (has("enum")) return "enum";
  if (has("trait") || has("interface")) return "interface";
  if (has("const") || has("static")) return "const";
  if (has("let ") || has("var ")) return "variable";
  if (has("type")) return "type";
  return "fn";
}

template <std::size_t N>
constexpr std::array<Pattern, N> table(const std::string_view (&texts)[N]) {
  std::array<Pattern, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = {texts[i], kind_of(texts[i])};
  return out;
}

// Each pattern ends in a space, so "classes" does not match "class ". Within a table no pattern is
// the start of another, so a line matches at most one of them and their order does not matter; a
// new pattern should keep that true, since the scan does not stop at a match.
constexpr std::string_view kPy[] = {"async def ", "def ", "class "};
constexpr std::string_view kScript[] = {"export function ", "function ", "export class ",
                                        "class ",           "export const ", "const "};
constexpr std::string_view kRust[] = {"pub async fn ", "pub fn ",     "async fn ", "fn ",          "pub struct ",
                                      "struct ",       "pub enum ",   "enum ",     "pub trait ",   "trait ",
                                      "pub const ",    "pub static ", "const ",    "static "};
constexpr std::string_view kGo[] = {"func ", "type "};
constexpr std::string_view kCs[] = {"public class ", "class ", "interface ", "record "};
constexpr std::string_view kDart[] = {"class ", "abstract class ", "mixin ", "void ", "Future ", "Widget "};
constexpr std::string_view kOther[] = {"class ", "struct ", "function ", "def "};

constexpr auto kPyTable = table(kPy);
constexpr auto kScriptTable = table(kScript);
constexpr auto kRustTable = table(kRust);
constexpr auto kGoTable = table(kGo);
constexpr auto kCsTable = table(kCs);
constexpr auto kDartTable = table(kDart);
constexpr auto kOtherTable = table(kOther);

struct TableView {
  const Pattern* begin;
  const Pattern* end;
};

// Erases the table's length so that one loop can walk any of them. The pointers stay valid because
// the tables have static storage; a view of a local array would dangle.
template <std::size_t N>
TableView view(const std::array<Pattern, N>& t) {
  return {t.data(), t.data() + N};
}

TableView table_for(std::string_view ext) {
  if (ext == "py" || ext == "pyw") return view(kPyTable);
  if (ext == "js" || ext == "ts" || ext == "jsx" || ext == "tsx") return view(kScriptTable);
  if (ext == "rs") return view(kRustTable);
  if (ext == "go") return view(kGoTable);
  if (ext == "cs") return view(kCsTable);
  if (ext == "dart") return view(kDartTable);
  return view(kOtherTable);
}

// Compares the whole word, case-sensitively and for every language alike. Only pattern matches are
// checked against it, not the variable names found in the second step.
bool is_stop_word(std::string_view w) {
  static constexpr std::string_view kStop[] = {"if", "for", "new", "let", "var", "const", "return", "public", "while"};
  return std::find(std::begin(kStop), std::end(kStop), w) != std::end(kStop);
}

// Keeps the first record of each name, whatever its kind, so a later definition of the same name
// changes neither kind nor line. It writes into the caller's result, which must outlive it.
class SymbolSink {
 public:
  explicit SymbolSink(FileSymbols& out) : out_(out) {}
  std::size_t size() const { return seen_.size(); }
  void add(std::string_view name, std::string_view kind, std::size_t line) {
    if (!seen_.emplace(name).second) return;
    // Built in place: a file may give 120 of these, and the initializer-list form copies each.
    json record(json::value_t::object);
    auto& fields = record.get_ref<json::object_t&>();
    fields.emplace("name", name);
    fields.emplace("kind", kind);
    fields.emplace("line", line);
    out_.detail.push_back(std::move(record));
  }
  // The set is already distinct and in byte order, so a plain copy gives the sorted names. Call it
  // after the last add, or names and detail disagree.
  void finish() { out_.names.assign(seen_.begin(), seen_.end()); }

 private:
  FileSymbols& out_;
  std::set<std::string, std::less<>> seen_;
};

// The head of a module-level Python assignment, when the line is one: the text before the
// first "=", trimmed, without a space, "(" or ":" in it.
std::string_view python_assignment_head(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view head = core::trim_unicode(line.substr(0, eq));
  // "LIMIT = 5" gives "LIMIT". "n: int = 1", "run(a=1)" and "if a == b" give nothing, because
  // their heads hold a colon, a parenthesis or a space.
  if (head.find_first_of(" (:") != std::string_view::npos) return {};
  return head;
}

}  // namespace

FileSymbols extract_file_symbols(std::string_view ext, std::string_view text) {
  text = without_bom(text);
  FileSymbols out;
  SymbolSink sink(out);
  const TableView patterns = table_for(ext);
  const bool python = ext == "py" || ext == "pyw";
  const bool script = ext == "js" || ext == "ts" || ext == "jsx" || ext == "tsx";
  for_each_line(text, [&](std::size_t n, std::string_view line) {
    if (n > kMaxScannedLines) return false;
    const std::string_view t = trim_start_unicode(line);
    for (const Pattern* p = patterns.begin; p != patterns.end; ++p) {
      if (!t.starts_with(p->text)) continue;
      const std::string_view name = identifier_prefix(trim_start_unicode(t.substr(p->text.size())));
      if (!name.empty() && !is_stop_word(name)) sink.add(name, p->kind, n);
    }
    // Equal sizes mean that no leading whitespace was trimmed, so only unindented lines can give
    // variables; the patterns above also match indented ones.
    if (t.size() == line.size() && sink.size() < kMaxFileSymbols) {
      auto variable = [&](std::string_view name) {
        // The lower bound also discards the empty view that stands for "no name here". Lengths are
        // in bytes.
        if (name.size() >= 2 && name.size() <= 80) sink.add(name, "variable", n);
      };
      if (python) {
        variable(python_assignment_head(line));
      } else if (script) {
        // An unindented "const foo = 1" was already added by the table as "const", so this second
        // add is dropped as a repeat. "let foo" is in no table and becomes a "variable" here.
        for (std::string_view prefix : {"let ", "var ", "const "})
          if (line.starts_with(prefix)) variable(identifier_prefix(trim_start_unicode(line.substr(prefix.size()))));
      }
    }
    // Counts distinct names, so repeats do not use up the limit; the scan ends with the line that
    // brings the 120th.
    return sink.size() < kMaxFileSymbols;
  });
  sink.finish();
  return out;
}

std::optional<json> build_file_chunks(std::string_view path, std::string_view text, std::uint64_t mtime,
                                      std::uint64_t size) {
  text = without_bom(text);
  static const std::set<std::string, std::less<>> kExts = {
      "c",   "h",   "rs",  "py",  "ts",  "js",  "go",  "cs",  "md",   "kt",   "rb",   "sh",   "tsx",  "jsx",
      "cpp", "txt", "yml", "css", "sql", "ps1", "bat", "php", "java", "json", "toml", "yaml", "html", "dart"};
  constexpr std::size_t kWindow = 40, kMaxChunks = 8, kMaxChars = 4000, kMinTrimmedBytes = 13;
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden file's name, not an extension: ".env" gives no chunks, nor does
  // "Makefile".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (!kExts.contains(core::unicode_lower(name.substr(dot + 1)))) return std::nullopt;
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    lines.push_back(line);
    return true;
  });
  json chunks = json::array();
  // Without carriage returns a window's lines joined are the text between its first and last
  // line, with no copy.
  const bool plain = text.find('\r') == std::string_view::npos;
  std::string joined;
  // 100 lines give windows starting at indexes 0, 40 and 80, the last with 20 lines. The limit
  // counts chunks kept, so a skipped blank window lets the scan go further into the file.
  for (std::size_t start = 0; start < lines.size() && chunks.size() < kMaxChunks; start += kWindow) {
    const std::size_t end = std::min(lines.size(), start + kWindow);
    std::string_view window;
    if (plain) {
      const char* first = lines[start].data();
      // Valid because each line is a view into the one text buffer: the span runs from the first
      // line's start to the last line's end, newlines between them included.
      window = std::string_view(first, static_cast<std::size_t>(lines[end - 1].data() + lines[end - 1].size() - first));
    } else {
      joined.clear();
      for (std::size_t i = start; i < end; ++i) {
        if (i > start) joined += '\n';
        joined += lines[i];
      }
      // This view is good only until the buffer is refilled for the next window, so the chunk
      // below stores its own copy.
      window = joined;
    }
    // Measured in bytes after trimming: a window with 12 or fewer is skipped.
    if (core::trim_unicode(window).size() < kMinTrimmedBytes) continue;
    json chunk = json::object();
    auto& members = chunk.get_ref<json::object_t&>();
    members.emplace_hint(members.end(), "line", start + 1);
    members.emplace_hint(members.end(), "text", std::string(core::utf8_prefix(window, kMaxChars)));
    chunks.push_back(std::move(chunk));
  }
  if (chunks.empty()) return std::nullopt;
  json set = json::object();
  auto& members = set.get_ref<json::object_t&>();
  // In ascending key order: each member goes in at the end.
  members.emplace_hint(members.end(), "chunks", std::move(chunks));
  // Both figures are stored as the caller gave them; size is not recomputed from the text, which
  // may have lost its byte order mark.
  members.emplace_hint(members.end(), "mtime", mtime);
  members.emplace_hint(members.end(), "size", size);
  return set;
}

// "src/a/b.cpp" gives "src" and "main.cpp" gives "(root)". Either separator ends the layer,
// whichever comes first.
std::string layer_of_path(std::string_view path) {
  const auto cut = path.find_first_of("/\\");
  if (cut == std::string_view::npos) return "(root)";
  return std::string(path.substr(0, cut));
}

}  // namespace qyx::index
