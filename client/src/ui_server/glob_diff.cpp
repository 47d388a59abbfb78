/*
 * Builds two JSON results, both capped in size: a file list gathered by walking a tree against a
 * compiled glob, and a line diff that trims the common start and end of two texts. Neither keeps
 * state between calls.
 */
#include "ui_server/glob_diff.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "common/core/strings.hpp"
#include "ui_server/glob_match.hpp"
#include "ui_server/tree_walk.hpp"

namespace qyx::client::ui_server {

namespace {
constexpr std::size_t kGlobLimit = 500;
constexpr int kGlobDepth = 12;
constexpr std::size_t kDiffLimit = 400;

// The returned views point into text, which must outlive them. A final LF adds no empty line, and
// a CR before the LF is dropped, so texts that differ only in CRLF against LF compare equal.
std::vector<std::string_view> diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}
}  // namespace

nlohmann::json glob_files(const std::filesystem::path& root, std::string_view pattern) {
  const auto matcher = GlobMatcher::compile(pattern);
  if (!matcher) return {{"error", "bad glob pattern"}};
  nlohmann::json entries = nlohmann::json::array();
  walk_tree(root.string(), kGlobDepth, [&](const WalkEntry& e) {
    if (entries.size() >= kGlobLimit) return WalkStep::Stop;
    if (e.kind == EntryKind::Dir)
      // Nothing below a skipped folder can be listed, so it is not entered.
      return skipped_build_path(std::string(e.rel) + "/") ? WalkStep::SkipDir : WalkStep::Continue;
    if (e.kind != EntryKind::File || skipped_build_path(e.rel) || !matcher->matches(e.rel)) return WalkStep::Continue;
    struct stat st {};
    const std::string path(e.path);
    // A file that cannot be examined, for instance because it has just vanished, is still listed,
    // with size 0.
    const std::uint64_t size = ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    entries.push_back({{"path", std::string(e.rel)}, {"size", size}});
    return WalkStep::Continue;
  });
  const bool truncated = entries.size() >= kGlobLimit;
  return {{"entries", std::move(entries)}, {"truncated", truncated}};
}

// No matching is tried inside the changed middle: it is shown as removals, then additions. Old
// a,b,c,d against new a,x,c,d gives p = 1 and s = 2, hence " a", "-b", "+x", " c", " d".
nlohmann::json make_line_diff(std::string_view old_text, std::string_view new_text) {
  const auto a = diff_lines(old_text), b = diff_lines(new_text);
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  // Keeps the common end from reusing lines of the common start: for a,a against a,a,a, p is 2 and
  // room 0, leaving one added line.
  const std::size_t room = std::min(a.size(), b.size()) - p;
  std::size_t s = 0;
  while (s < room && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;

  nlohmann::json out = nlohmann::json::array();
  std::size_t total = 0;  // entries emitted, kept or not: only the first 400 are built
  auto emit = [&](const char* t, std::string_view n) {
    // Invalid UTF-8 is replaced because nlohmann's dump() throws on it by default.
    if (total++ < kDiffLimit) out.push_back({{"n", core::utf8_lossy(n)}, {"t", t}});
  };
  // The min keeps the unsigned subtraction from wrapping when fewer than two lines precede the
  // change.
  for (std::size_t i = p - std::min<std::size_t>(p, 2); i < p; ++i) emit(" ", a[i]);
  for (std::size_t i = p; i < a.size() - s; ++i) emit("-", a[i]);
  for (std::size_t i = p; i < b.size() - s; ++i) emit("+", b[i]);
  for (std::size_t i = a.size() - s; i < std::min(a.size(), a.size() - s + 2); ++i) emit(" ", a[i]);
  if (total > kDiffLimit) out.push_back({{"n", "… diff сокращён"}, {"t", " "}});
  return out;
}

}  // namespace qyx::client::ui_server
