/*
 * Turns the environment and the parsed ports.json into the port, bind address and folders the
 * server starts with. settle_home writes QYX_HOME, and the two folder resolvers read it on each
 * call, so it has to run before them for home_dir to count. settle_startup does not consult
 * QYX_HOME, so its data_dir can differ from resolve_data_dir's result.
 */
#include "base/settings.hpp"

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"

namespace qyx::base {

using nlohmann::json;

fs::path exe_dir() { return platform::exe_dir(); }

fs::path resolve_against(const fs::path& base, const std::string& path) {
  fs::path p(path);
  if (platform::is_absolute_path(p)) return p;
  return base / p;
}

void set_home_env(const fs::path& path) { core::env_set("QYX_HOME", path.string()); }

// A blank QYX_HOME counts as unset here; any other value is returned untrimmed.
static std::optional<std::string> home_env() {
  auto h = core::env_get("QYX_HOME");
  if (h && !core::trim(*h).empty()) return h;
  return std::nullopt;
}

fs::path resolve_data_dir() {
  if (auto h = home_env()) return fs::path(*h) / "data";
  if (auto d = core::env_get("QYX_DATA_DIR")) return fs::path(*d);
  if (auto a = platform::app_data_dir()) return *a / "Vandrelis";
  return fs::path(".") / "Vandrelis";
}

fs::path resolve_home_dir() {
  if (auto h = home_env()) return fs::path(*h);
  if (auto l = platform::local_app_data_dir()) return *l / "Vandrel";
  if (auto p = platform::exe_path(); p && p->has_parent_path()) return p->parent_path();
  return ".";
}

fs::path server_logs_dir() { return resolve_data_dir() / "logs"; }

std::optional<std::uint16_t> ports_file_port(const json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // is_number_integer also holds for unsigned values; one beyond the int64 range reads as
    // negative here and is refused, just as the range test would refuse it.
    if (v.is_number_integer() && v.get<std::int64_t>() < 0) return std::nullopt;
    auto n = v.get<std::uint64_t>();
    if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  if (v.is_string()) {
    auto n = core::parse_unsigned(core::trim(v.get_ref<const std::string&>()), 65535, false);
    if (n && *n >= 1) return static_cast<std::uint16_t>(*n);
  }
  // Floats, booleans and the remaining types end here, so 8080.0 is no port.
  return std::nullopt;
}

// A missing, non-text or blank member all give "", so callers need a single empty() test.
static std::string text_member(const json& ports, const char* key) {
  if (!ports.is_object()) return {};
  auto it = ports.find(key);
  if (it == ports.end() || !it->is_string()) return {};
  return std::string(core::trim(it->get_ref<const std::string&>()));
}

StartupSettings settle_startup(const json& ports, const fs::path& exe_folder) {
  StartupSettings s;
  std::optional<std::uint16_t> port;
  if (auto p = core::env_get("QYX_PORT")) {
    // Text that does not parse leaves port empty, and ports.json is tried next.
    if (auto n = core::parse_unsigned(*p, 65535, true)) port = static_cast<std::uint16_t>(*n);
  }
  if (!port && ports.is_object()) {
    for (const char* key : {"api_port", "server_port"}) {
      auto it = ports.find(key);
      if (it == ports.end()) continue;
      // An unusable member does not end the search: api_port 0 with server_port 9000 gives 9000.
      if ((port = ports_file_port(*it))) break;
    }
  }
  s.port = port.value_or(kDefaultPort);
  s.bind = core::env_get("QYX_BIND").value_or("0.0.0.0");
  if (auto d = core::env_get("QYX_DATA_DIR")) {
    s.data_dir = fs::path(*d);
  } else if (auto dd = text_member(ports, "data_dir"); !dd.empty()) {
    // Relative to the executable, not the current folder: "data" beside /opt/q/server means
    // /opt/q/data.
    s.data_dir = resolve_against(exe_folder, dd);
  } else if (auto a = platform::app_data_dir()) {
    s.data_dir = *a / "Vandrelis";
  } else {
    s.data_dir = fs::path(".") / "Vandrelis";
  }
  return s;
}

void settle_home(const json& ports, const fs::path& exe_folder) {
  if (core::env_get("QYX_HOME")) return;
  auto h = text_member(ports, "home_dir");
  // An environment value ends at its first NUL, so such a path would be cut short.
  if (h.empty() || h.find('\0') != std::string::npos) return;
  set_home_env(resolve_against(exe_folder, h));
}

}  // namespace qyx::base
