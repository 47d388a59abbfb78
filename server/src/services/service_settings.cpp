/*
 * Turns environment variables into the settings of the services code. Text goes through text_or,
 * which falls back only when the variable is unset; numbers go through core::parse_unsigned, and
 * an unreadable one is treated like an unset one.
 */
#include "services/service_settings.hpp"

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"

#include <algorithm>

namespace qyx::services {

namespace {

std::string text_or(const char* name, const char* def) {
  auto v = core::env_get(name);
  return v ? *v : std::string(def);
}

// Nothing is returned for both unset and unreadable, so a value such as "abc" makes both switch
// functions below answer false.
std::optional<std::uint64_t> read_u8(const char* name) {
  auto v = core::env_get(name);
  if (!v) return std::nullopt;
  return core::parse_unsigned(*v, 255);
}

}  // namespace

std::uint64_t services_interval_from(const char* value) {
  if (!value) return 10;
  auto n = core::parse_unsigned(value, UINT64_MAX);
  if (!n) return 10;
  // For example 0 becomes 5, 45 stays 45 and 1000 becomes 300.
  return std::clamp<std::uint64_t>(*n, 5, 300);
}

ServicesSettings load_services_settings() {
  ServicesSettings s;
  s.sg_url = text_or("QYX_SG_URL", "http://127.0.0.1:7080");
  s.zoekt_url = text_or("QYX_ZOEKT_URL", "http://127.0.0.1:6070");
  s.searx_url = text_or("QYX_SEARX_URL", "http://127.0.0.1:8085");
  s.sg_compose = text_or("QYX_SG_COMPOSE", "");
  s.sg_index_script = text_or("QYX_SG_INDEX_SCRIPT", "scripts/sourcegraph_index.py");
  auto interval = core::env_get("QYX_SERVICES_INTERVAL_SECS");
  s.interval = services_interval_from(interval ? interval->c_str() : nullptr);
  auto root = core::env_get("QYX_REPOS_DIR");
  // Unlike the text settings above, an empty value here counts as unset.
  s.repos_root = root && !root->empty() ? std::filesystem::path(*root) : base::resolve_data_dir() / "repos";
  auto listen = core::env_get("QYX_GIT_DAEMON_LISTEN");
  // A blank value keeps the loopback default of the struct.
  if (listen && !core::trim(*listen).empty()) s.git_daemon_listen = std::string(core::trim(*listen));
  return s;
}

bool u8_switch_off(const char* name) {
  auto n = read_u8(name);
  return n && *n == 0;
}

bool u8_switch_set_nonzero(const char* name) {
  auto n = read_u8(name);
  return n && *n != 0;
}

std::string python_program() { return text_or("QYX_PYTHON", "python3"); }
std::string git_program() { return text_or("QYX_GIT", "git"); }

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace qyx::services
