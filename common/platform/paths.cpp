#include "common/platform/paths.hpp"

#include "common/core/env.hpp"

namespace qyx::platform {

std::optional<fs::path> exe_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

static std::optional<fs::path> from_env_or_home(const char* primary, const char* xdg, const char* home_rel) {
  if (auto v = core::env_get(primary)) return fs::path(*v);
  if (auto v = core::env_get(xdg); v && !v->empty()) return fs::path(*v);
  if (auto h = core::env_get("HOME"); h && !h->empty()) return fs::path(*h) / home_rel;
  return std::nullopt;
}

std::optional<fs::path> app_data_dir() { return from_env_or_home("APPDATA", "XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> local_app_data_dir() {
  return from_env_or_home("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> documents_dir() {
  return from_env_or_home("QYX_DOCUMENTS_DIR", "XDG_DOCUMENTS_DIR", "Documents");
}

bool is_absolute_path(const fs::path& p) { return p.is_absolute(); }

}  // namespace qyx::platform
