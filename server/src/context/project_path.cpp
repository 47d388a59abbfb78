/*
 * Cleans path arguments and picks the folder whose index a call uses. The comparison with the
 * project is purely lexical and follows no symbolic links; the disk is read only in the upward
 * walk of project_root_for_file, for a file outside the project.
 */
#include "context/project_path.hpp"

#include <array>
#include <system_error>

#include "common/core/strings.hpp"

namespace qyx::context {
namespace fs = std::filesystem;

std::string unquote_arg(std::string_view text) {
  std::string_view s = core::trim_unicode(text);
  // The size check keeps a lone quote from matching itself.
  while (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    s = core::trim_unicode(s.substr(1, s.size() - 2));
  return std::string(s);
}

bool has_project_marker(const fs::path& dir) {
  static constexpr std::array<const char*, 4> kMarkers = {"Cargo.toml", "package.json", "go.mod", "pyproject.toml"};
  for (const char* m : kMarkers) {
    std::error_code ec;
    if (fs::is_regular_file(dir / m, ec)) return true;
  }
  return false;
}

std::string resolve_project_path(std::string_view path) { return unquote_arg(path); }

std::string project_root_for_file(std::string_view project, std::string_view file) {
  const std::string root = resolve_project_path(project);
  const std::string f = unquote_arg(file);
  if (f.empty() || f.front() != '/') return root;
  const fs::path target = fs::path(f).lexically_normal();
  if (!root.empty()) {
    const fs::path rel = target.lexically_relative(fs::path(root).lexically_normal());
    // "/p/src/a.cpp" against "/p" gives "src/a.cpp"; "/q/a.cpp" gives "../q/a.cpp" and goes on to
    // the walk.
    if (!rel.empty() && *rel.begin() != "..") return root;
  }
  for (fs::path dir = target.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    // A .git of any type counts, but .qyx must be a real folder, not a link.
    if (has_project_marker(dir) || fs::exists(fs::symlink_status(dir / ".git", ec)) ||
        fs::is_directory(fs::symlink_status(dir / ".qyx", ec)))
      return dir.string();
    // The root is its own parent, so without this the loop would not end.
    if (dir == dir.root_path()) break;
  }
  return root;
}

}  // namespace qyx::context
