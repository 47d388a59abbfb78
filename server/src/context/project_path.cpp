#include "context/project_path.hpp"

#include <array>
#include <optional>
#include <system_error>

#include "common/core/strings.hpp"

namespace qyx::context {
namespace fs = std::filesystem;

std::string unquote_arg(std::string_view text) {
  std::string_view s = core::trim_unicode(text);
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

std::string resolve_project_path(std::string_view path) {
  const std::string p = unquote_arg(path);
  if (p.empty()) return p;
  const fs::path dir(p);
  if (has_project_marker(dir)) return p;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return p;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return p;
  std::optional<fs::file_time_type> best_time;
  std::string best;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path sub = it->path();
    std::error_code e2;
    if (!it->is_directory(e2) || !has_project_marker(sub)) continue;
    const bool has_index = fs::exists(fs::symlink_status(sub / ".qyx", e2));
    if (!has_index && !fs::is_directory(sub / "src", e2)) continue;
    fs::file_time_type t = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{});
    if (has_index) {
      auto mt = fs::last_write_time(sub / ".qyx", e2);
      if (!e2) t = mt;
    }
    const std::string name = sub.string();
    // The listing has no fixed order here, so equal times go to the smaller name.
    if (!best_time || t > *best_time || (t == *best_time && name < best)) {
      best_time = t;
      best = name;
    }
  }
  return best_time ? best : p;
}

}  // namespace qyx::context
