// The project summary behind local_project_info: counts, extensions, manifests, docs folders.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include "bridge/file_actions.hpp"
#include "bridge/fs_common.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "ui_server/tree_walk.hpp"

namespace qyx::client::bridge {
namespace {

constexpr int kSummaryDepth = 8;
constexpr std::size_t kMaxDocs = 10;
constexpr std::size_t kMaxExtensions = 12;
constexpr std::array<std::string_view, 9> kManifests = {
    "go.mod",       "pom.xml",        "AGENTS.md",        "Cargo.toml",        "package.json",
    "build.gradle", "pyproject.toml", "requirements.txt", "docker-compose.yml"};

// Takes paths relative to the root, without a leading slash. The first list applies only at the
// top: "dist/x.js" is skipped, "a/dist/x.js" is counted. target and node_modules are skipped at
// any depth. A folder's own path matches only once a slash is added to it.
bool summary_skipped(std::string_view rel) {
  for (std::string_view top : {".git/", "target/", "node_modules/", "dist/", ".venv/"})
    if (rel.starts_with(top)) return true;
  return core::contains(rel, "/target/") || core::contains(rel, "node_modules/");
}

struct Summary {
  std::uint64_t files = 0;
  bool readme = false;
  nlohmann::json docs = nlohmann::json::array(), manifests = nlohmann::json::array();
  std::map<std::string, std::uint64_t> ext_counts;

  void folder(std::string_view rel, std::string_view name) {
    // Later docs folders are dropped once the list is full; the walk itself goes on.
    if (name == "docs" && docs.size() < kMaxDocs) docs.push_back(std::string(rel));
  }

  void other(std::string_view rel, std::string_view name) {
    // The name is lowered only when it is valid UTF-8. A name that is not still counts as a file
    // and under its extension.
    const bool text = core::is_valid_utf8(name);
    if (text && core::unicode_lower(name).starts_with("readme")) readme = true;
    // Compared exactly, case included, so "cargo.toml" is no manifest.
    if (std::find(kManifests.begin(), kManifests.end(), name) != kManifests.end()) manifests.push_back(std::string(rel));
    ++ext_counts[lower_extension(name).value_or("none")];
    ++files;
  }
};

// The final name of the root as written ("a/docs/" names "docs").
std::string final_name(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A lone "/" is left whole by the loop and gives an empty name.
  const auto slash = root.rfind('/');
  return slash == std::string::npos ? root : root.substr(slash + 1);
}

}  // namespace

nlohmann::json summarize_project(const std::string& root) {
  Summary sum;
  struct stat st {};
  // A root that cannot be examined is no error: the answer then has zero files and empty lists.
  if (::stat(root.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // The walk is not relied on to report the root, so a root that is itself named docs is
      // entered here, with an empty relative path.
      sum.folder("", final_name(root));
      ui_server::walk_tree(root, kSummaryDepth, [&](const ui_server::WalkEntry& e) {
        if (e.kind == ui_server::EntryKind::Dir) {
          if (summary_skipped(e.rel)) return ui_server::WalkStep::SkipDir;
          sum.folder(e.rel, e.name);
          // Nothing below a folder whose children would all be skipped is entered.
          return summary_skipped(std::string(e.rel) + "/") ? ui_server::WalkStep::SkipDir : ui_server::WalkStep::Continue;
        }
        if (!summary_skipped(e.rel)) sum.other(e.rel, e.name);
        return ui_server::WalkStep::Continue;
      });
    } else {
      // A root that is no folder is summed up as a single file.
      sum.other("", final_name(root));
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> exts(sum.ext_counts.begin(), sum.ext_counts.end());
  // The pairs come out of the map in order of extension, and the stable sort keeps that order
  // among equal counts: md 2, rs 5, json 2 becomes rs, json, md. Extensions cut off below are
  // still part of the files total.
  std::stable_sort(exts.begin(), exts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (exts.size() > kMaxExtensions) exts.resize(kMaxExtensions);
  nlohmann::json by_ext = nlohmann::json::array();
  for (auto& [ext, n] : exts) by_ext.push_back({{"ext", ext}, {"n", n}});
  struct stat git {};
  // Whatever is called .git counts, a plain file as well as a folder, since a git worktree has a
  // file there.
  return {{"by_ext", std::move(by_ext)},
          {"docs", std::move(sum.docs)},
          {"files", sum.files},
          {"git", ::stat(ui_server::join_path(root, ".git").c_str(), &git) == 0},
          {"manifests", std::move(sum.manifests)},
          {"readme", sum.readme},
          {"root", root}};
}

}  // namespace qyx::client::bridge
