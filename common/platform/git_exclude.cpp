/*
 * Finds the exclude file of the git repository around a folder and adds a ".qyx/" line to it when
 * no line there names the folder yet. The search climbs from the folder towards the root, takes a
 * ".git" folder or a "gitdir:" file, and goes through "commondir" to the shared folder. The
 * writing call works under one mutex with a process-wide set of projects seen, so concurrent
 * callers do not append the line twice.
 */
#include "common/platform/git_exclude.hpp"

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "common/core/fs.hpp"
#include "common/core/strings.hpp"

namespace qyx::platform {

namespace fs = std::filesystem;

namespace {

// The folder a "gitdir: <path>" file points at, relative paths taken from the file's folder.
std::optional<fs::path> linked_git_dir(const fs::path& file) {
  const auto text = core::read_file(file);
  if (!text) return std::nullopt;
  std::string_view line = core::trim(*text);
  if (!line.starts_with("gitdir:")) return std::nullopt;
  const fs::path dir{std::string(core::trim(line.substr(7)))};
  return dir.is_absolute() ? dir : file.parent_path() / dir;
}

// A linked work tree's git folder names the repository's shared folder in "commondir"; the
// exclude file lives there.
fs::path common_dir(const fs::path& git_dir) {
  const auto text = core::read_file(git_dir / "commondir");
  if (!text) return git_dir;
  const fs::path dir{std::string(core::trim(*text))};
  return dir.is_absolute() ? dir : git_dir / dir;
}

// Compares whole trimmed lines, so a comment such as "# .qyx" or a negation "!.qyx" does not count
// as naming the folder.
bool names_qyx(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = core::trim(text.substr(0, nl));
    for (std::string_view form : {".qyx", ".qyx/", "/.qyx", "/.qyx/", "**/.qyx", "**/.qyx/"})
      if (line == form) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

std::optional<fs::path> git_exclude_file(const fs::path& folder) {
  std::error_code ec;
  fs::path at = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || at.empty()) return std::nullopt;
  for (;;) {
    const fs::path dot = at / ".git";
    const auto st = fs::symlink_status(dot, ec);
    std::optional<fs::path> git_dir;
    if (fs::is_directory(st)) git_dir = dot;
    else if (fs::is_regular_file(st)) git_dir = linked_git_dir(dot);
    // A ".git" without a HEAD is not taken for a repository; the climb goes on to the parent
    // folder.
    if (git_dir && fs::exists(*git_dir / "HEAD", ec)) return (common_dir(*git_dir) / "info" / "exclude").lexically_normal();
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

void exclude_qyx_from_git(const fs::path& project) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lk(mu);
  // The project is marked before the work, so one that fails or has no repository is not tried
  // again in this process.
  if (!seen.insert(project.string()).second) return;
  const auto file = git_exclude_file(project);
  if (!file) return;
  std::string text = core::read_file(*file).value_or(std::string());
  if (names_qyx(text)) return;
  // Without this a last line lacking its line end would merge with the new one: "*.o" would become
  // "*.o.qyx/".
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += ".qyx/\n";
  (void)core::write_atomic(*file, text, 0644);
}

}  // namespace qyx::platform
