/*
 * Builds the block of insights for one finished tool result. enrich_tool_result first applies the
 * gates on mode, error and size, then resolves the project to its root and picks one rule by the
 * tool's name. The rule appends lines to a shared list, taken from the project index, the client
 * lookups or the digests. The list is joined under a header and cut to the character cap. A tool
 * without a rule, or a rule that finds nothing, leaves the list empty and so gives no block.
 */
#include "context/enrich.hpp"

#include <array>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "context/enrich_mode.hpp"
#include "context/project_path.hpp"

namespace qyx::context {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Stands in for the size of a result that cannot be written as JSON. It lies far above the default
// threshold of 6000, so auto mode then skips the result.
constexpr std::uint64_t kUnwritableSize = 999999;
// Up to 20 related files are looked through to name at most 5 tests.
constexpr std::size_t kDependentsForTests = 20;
constexpr std::size_t kChangedTests = 5;
constexpr std::size_t kBodyLines = 10;

std::uint64_t setting(const char* name, std::uint64_t def) {
  auto v = core::env_get(name);
  if (!v) return def;
  return core::parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max()).value_or(def);
}

// A text argument: trimmed, the empty text when missing or not a text.
std::string arg_str(const json& args, const char* key) { return std::string(core::trim_unicode(text_of(args, key))); }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

void append(Insights& out, Insights more) {
  for (auto& s : more) out.push_back(std::move(s));
}

// The index entry is looked up once and serves both the outline and the dependency lines. The
// similar-code search uses the relative path itself as its query text.
void file_read_rule(const EnrichServices& s, const std::string& root, const json& args, Insights& out) {
  const std::string path = arg_str(args, "path");
  if (path.empty()) return;
  const std::string rel = relative_slash_path(root, path);
  const IndexFile file = find_index_file(root, rel);
  const auto outline = file_symbol_outline(file);
  if (!outline.empty()) {
    out.push_back("outline " + rel);
    for (const auto& rec : outline) {
      // dump writes the number as it stands, giving a line such as "  12:function parse"; a record
      // without a line shows "null" in its place.
      const json* line = rec.is_object() && rec.contains("line") ? &rec["line"] : nullptr;
      out.push_back("  " + (line ? line->dump() : std::string("null")) + ":" + text_of(rec, "kind") + " " + text_of(rec, "name"));
    }
  }
  append(out, describe_file_dependencies(file));
  if (!rel.empty()) append(out, local_semantic_query(s.lookups, root, rel));
}

void file_change_rule(const std::string& root, const json& args, const json& result, Insights& out) {
  const std::string path = arg_str(args, "path");
  if (!path.empty()) {
    append(out, describe_file_dependencies(root, path));
    std::vector<std::string> tests;
    for (auto& d : file_deps_and_dependents(root, relative_slash_path(root, path), kDependentsForTests)) {
      if (tests.size() >= kChangedTests) break;
      // The name is lowered first, so "Tests/a.cpp" counts as a test too.
      if (core::contains(core::ascii_lower(d), "test")) tests.push_back(std::move(d));
    }
    if (!tests.empty()) out.push_back("затронутые тесты: " + join(tests));
  }
  // Independent of the path above: the number of edits is reported even when the arguments name no
  // file.
  if (result.is_object())
    if (auto e = result.find("edits"); e != result.end() && e->is_array())
      out.push_back("изменений: " + std::to_string(e->size()));
}

void glob_rule(const std::string& root, const json& result, Insights& out) {
  if (!result.is_object()) return;
  auto e = result.find("entries");
  // Only a glob with exactly one match gets dependency lines; with none or several there is no
  // single file to describe.
  if (e == result.end() || !e->is_array() || e->size() != 1) return;
  append(out, describe_file_dependencies(root, text_of((*e)[0], "path")));
}

// True when the file's real path lies inside the project's real root: a symbol answer names
// the file, and nothing outside the project is read on its word.
bool inside_root(const std::string& root, const fs::path& file) {
  // With an empty root nothing counts as inside, so no file is read.
  if (root.empty()) return false;
  std::error_code ec;
  // canonical resolves symbolic links and ".." and fails for a path that does not exist. A link
  // inside the project that leads outside is thus judged by its target, and a missing file is
  // refused.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  auto r = real_root.begin();
  auto f = real.begin();
  // Goes component by component, not by text prefix, so "/work/app2/x" is not taken for a file
  // inside "/work/app".
  for (; r != real_root.end(); ++r, ++f)
    if (f == real.end() || *r != *f) return false;
  return true;
}

// Shows up to ten lines of the first symbol only, starting at its own line. The dependency lines
// at the end are added even when the body could not be read or was refused.
void symbol_body_rule(const std::string& root, const json& result, Insights& out) {
  if (!result.is_object()) return;
  auto syms = result.find("symbols");
  if (syms == result.end() || !syms->is_array() || syms->empty()) return;
  const json& first = (*syms)[0];
  const std::string file = text_of(first, "file");
  const std::uint64_t line = unsigned_member(first, "line").value_or(1);
  const fs::path full = fs::path(file).is_absolute() ? fs::path(file) : fs::path(root + "/" + file);
  if (!file.empty() && inside_root(root, full)) {
    auto text = core::read_file(full);
    // The lines end up inside a JSON result, and nlohmann's default dump throws on invalid UTF-8,
    // so a file in another encoding is not quoted.
    if (text && core::is_valid_utf8(*text)) {
      out.push_back("body " + relative_slash_path(root, file) + ":" + std::to_string(line));
      std::string_view rest = *text;
      std::uint64_t skip = line == 0 ? 0 : line - 1;
      std::size_t shown = 0;
      while (shown < kBodyLines && !rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view l = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (skip > 0) {
          --skip;
          continue;
        }
        out.emplace_back(l);
        ++shown;
      }
    }
  }
  append(out, describe_file_dependencies(root, file));
}

// Words too common in code to be worth a symbol lookup. The comparison is exact, so "Path" is not
// stopped.
bool is_stop_word(std::string_view w) {
  static constexpr std::array<std::string_view, 12> kStop = {"def",  "let",    "not",    "path",  "file",   "lang",
                                                             "type", "class",  "const",  "return", "symbol", "function"};
  for (auto s : kStop)
    if (s == w) return true;
  return false;
}

// "query" wins over "pattern", which is read only when the first is blank. The two lookups are
// independent: a stop word prevents the symbol lookup but not the semantic one.
void search_rule(const EnrichServices& s, const std::string& root, const json& args, Insights& out) {
  std::string q = arg_str(args, "query");
  if (q.empty()) q = arg_str(args, "pattern");
  if (auto term = symbol_search_term(q); term && !is_stop_word(*term))
    append(out, client_symbol_lookup(s.lookups, root, *term));
  const std::string sem = semantic_search_text(q);
  if (!sem.empty()) append(out, local_semantic_query(s.lookups, root, sem));
}

}  // namespace

std::uint64_t enrich_auto_max_result() { return setting("QYX_ENRICH_AUTO_MAX_RESULT", kDefaultEnrichAutoMaxResult); }
std::uint64_t enrich_max_chars() { return setting("QYX_ENRICH_MAX_CHARS", kDefaultEnrichMaxChars); }

std::optional<std::string> enrich_tool_result(const EnrichServices& services, const std::string& tool,
                                              const std::string& project, const json& args, const json& result) {
  const std::string mode = enrich_mode();
  if (mode == "off") return std::nullopt;
  if (result.is_object() && result.contains("error")) return std::nullopt;
  if (mode == "auto") {
    // Keeps this value when the dump below throws, so the failure ends in a skipped block and not
    // in an exception for the turn.
    std::uint64_t size = kUnwritableSize;
    try {
      size = core::utf8_length(core::json_compact(result));
    } catch (...) {
    }
    // The limit itself still passes: by default 6000 characters are enriched and 6001 are not.
    if (size > enrich_auto_max_result()) return std::nullopt;
  }
  const std::string root = resolve_project_path(project);
  // An empty embedder switches off the vector comparisons of the web search and lesson digests;
  // their word-based lines remain.
  const Embedder embed = core::env_equals("QYX_ENRICH_SEMANTIC", "0") ? Embedder() : services.embed;
  Insights out;
  if (tool == "read_file") {
    file_read_rule(services, root, args, out);
  } else if (one_of(tool, {"edit_file", "write_file", "smart_edit"})) {
    file_change_rule(root, args, result, out);
  } else if (tool == "glob") {
    glob_rule(root, result, out);
  } else if (tool == "find_symbol") {
    symbol_body_rule(root, result, out);
  } else if (one_of(tool, {"grep", "rg_files", "rg_search", "docs_grep", "grep_files", "code_search", "search_files"})) {
    search_rule(services, root, args, out);
  } else if (one_of(tool, {"run_command", "run_python", "local_exec"})) {
    command_digest(tool, root, result, out);
  } else if (one_of(tool, {"job_start", "job_output"})) {
    job_digest(result, out);
  } else if (tool == "todo_write") {
    todo_digest(result, out);
  } else if (tool == "web_fetch") {
    page_digest(result, out);
  } else if (tool == "web_search") {
    web_search_digest(args, result, embed, out);
  } else if (tool == "read_image") {
    image_digest(result, out);
  } else if (one_of(tool, {"lesson_add", "lesson_list"})) {
    lesson_digest(result, embed, out);
  }
  // Checked before the header is written, so a header never goes out alone.
  if (out.empty()) return std::nullopt;
  std::string text = "Инсайды:\n";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) text += '\n';
    text += out[i];
  }
  // The cap covers the header as well and counts characters, so the cut cannot fall inside a
  // multi-byte Cyrillic letter.
  const std::uint64_t cap = enrich_max_chars();
  if (core::utf8_length(text) > cap) text = std::string(core::utf8_prefix(text, static_cast<std::size_t>(cap)));
  return text;
}

}  // namespace qyx::context
