/*
 * Searches one file or a folder tree line by line with RE2 and collects the matching lines as
 * JSON. The pattern is first rewritten so that its shorthand classes cover Unicode, then compiled
 * once for the whole search. Each candidate file passes through the same filter and line loop,
 * whose false return stops the tree walk when the match limit is reached.
 */
#include "bridge/grep_files.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <re2/re2.h>

#include "bridge/fs_common.hpp"
#include "common/core/strings.hpp"
#include "ui_server/glob_match.hpp"
#include "ui_server/tree_walk.hpp"

namespace qyx::client::bridge {
namespace {

constexpr std::size_t kMaxMatches = 200;
constexpr std::uint64_t kMaxFileBytes = 2'000'000;
constexpr int kMaxDepth = 12;
constexpr std::size_t kTextChars = 300;

// RE2's \w, \d and \s are ASCII; the grep's classes are Unicode-aware, as the model expects
// from ripgrep. Outside bracket classes they become their Unicode forms, inside classes their
// positive forms join the class (negated ones stay as RE2 has them).
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpace = "\\t\\n\\v\\f\\r \\x{85}\\p{Z}";

// One pass that copies the pattern and tracks whether it stands inside brackets. `\d+` becomes
// `[\p{Nd}]+`, `\D` becomes `[^\p{Nd}]`, and `[\d_]` becomes `[\p{Nd}_]`.
std::string unicode_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      // Consumes the escaped character together with its backslash, so `\[` or `\]` never opens or
      // closes a class.
      const char k = p[++i];
      std::string_view body;
      if (k == 'w' || k == 'W') body = kWord;
      else if (k == 's' || k == 'S') body = kSpace;
      else if (k == 'd' || k == 'D') body = "\\p{Nd}";
      const bool negated = k == 'W' || k == 'S' || k == 'D';
      if (body.empty() || (in_class && negated)) {
        out += c;
        out += k;
      } else if (in_class) {
        out += body;
      } else {
        out += negated ? "[^" : "[";
        out += body;
        out += ']';
      }
      continue;
    }
    out += c;
    if (!in_class && c == '[') {
      in_class = true;
      // A leading "^" and a "]" right after the opening are part of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
    } else if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // A POSIX class such as `[:alpha:]` is copied whole; otherwise its own "]" would be taken
      // for the end of the surrounding class.
      const auto end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i + 1, end + 2 - (i + 1)));
        i = end + 1;
      }
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

// Holds references to the compiled pattern and the filter, so both must outlive it; grep_files
// keeps them as locals next to it.
struct Search {
  const RE2& re;
  const std::optional<ui_server::GlobMatcher>& glob;
  nlohmann::json matches = nlohmann::json::array();

  bool full() const { return matches.size() >= kMaxMatches; }

  // One candidate file; false once the 200th match is in.
  bool file(const std::string& path, std::string_view rel) {
    // True here means go on with the next file: skipped, oversized, unreadable and non-UTF-8 files
    // are passed over without an error in the result.
    if (ui_server::skipped_build_path(rel)) return true;
    if (glob && !glob->matches(rel)) return true;
    struct stat st {};
    // The size is tested before reading, so a large file is never loaded into memory.
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return true;
    auto content = read_file_bytes(path);
    if (!content || !core::is_valid_utf8(*content)) return true;
    std::string_view rest = *content;
    for (std::uint64_t line_no = 1; !rest.empty(); ++line_no) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      // The pattern may match anywhere in the line, and a line is reported once however often it
      // matches. The test sees the full line; only the reported text is cut, so the matching part
      // may lie beyond it.
      if (RE2::PartialMatch(line, re)) {
        matches.push_back({{"file", std::string(rel)},
                           {"line", line_no},
                           {"text", std::string(core::utf8_prefix(line, kTextChars))}});
        if (full()) return false;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return true;
  }
};

}  // namespace

nlohmann::json grep_files(const std::string& root, std::string_view pattern, const std::optional<std::string>& glob) {
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 re(unicode_classes(pattern), opts);
  // A bad pattern is answered before any file is touched.
  if (!re.ok()) return {{"error", "bad regex"}};
  std::optional<ui_server::GlobMatcher> filter;
  if (glob) filter = ui_server::GlobMatcher::compile(*glob);
  Search search{re, filter};

  struct stat st {};
  // lstat does not follow links, so this branch takes a root that is itself a regular file.
  if (::lstat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // One file: it is searched under its bare name, as a file of its folder.
    const std::string name = std::filesystem::path(root).filename().string();
    std::string rel = core::utf8_lossy(name);
    for (char& c : rel)
      if (c == '\\') c = '/';
    search.file(root, rel);
  } else {
    // Folders are tested with a trailing "/" so that the path rule sees them as folders; SkipDir
    // then spares the walk everything below. Entries that are neither folder nor file are passed
    // over.
    ui_server::walk_tree(root, kMaxDepth, [&](const ui_server::WalkEntry& e) {
      if (e.kind == ui_server::EntryKind::Dir)
        return ui_server::skipped_build_path(std::string(e.rel) + "/") ? ui_server::WalkStep::SkipDir
                                                                       : ui_server::WalkStep::Continue;
      if (e.kind != ui_server::EntryKind::File) return ui_server::WalkStep::Continue;
      return search.file(std::string(e.path), e.rel) ? ui_server::WalkStep::Continue : ui_server::WalkStep::Stop;
    });
  }
  // Taken before `matches` is moved out, since full() reads its size. It is also true when the
  // tree holds exactly 200 matches, because the search stops there without looking for another.
  const bool truncated = search.full();
  return {{"matches", std::move(search.matches)}, {"truncated", truncated}};
}

}  // namespace qyx::client::bridge
