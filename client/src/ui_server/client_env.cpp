/*
 * Reads the environment, the executable's folder and JSON port values afresh on each call and
 * keeps no state. The port readers share one numeric limit, 65535, but only the JSON one refuses
 * 0.
 */
#include "ui_server/client_env.hpp"

#include <cstdlib>
#include <system_error>

#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"

namespace qyx::client::ui_server {

fs::path client_exe_dir() { return platform::exe_dir(); }

fs::path local_tools_dir() {
  if (const char* v = std::getenv("QYX_LOCAL_TOOLS")) return fs::path(v);
  fs::path dir = client_exe_dir() / "local_tools";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::vector<std::string> describe_proxy_env(const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  for (auto name : names) {
    // A string_view need not end in a NUL, which getenv requires, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) continue;
    out.push_back(std::string(name) + "=" + core::redact_secrets(v));
  }
  return out;
}

std::uint16_t read_json_port(const nlohmann::json& ports, const char* first, const char* second,
                             std::uint16_t def) {
  if (!ports.is_object()) return def;
  // An unusable value does not end the search: with 0 under the first key and "8080" under the
  // second, the result is 8080.
  for (const char* key : {first, second}) {
    auto it = ports.find(key);
    if (it == ports.end()) continue;
    std::optional<std::uint64_t> n;
    // Parsed JSON stores non-negative integers as unsigned, but values built in code from an int
    // are signed, so both forms are accepted.
    if (it->is_number_unsigned()) n = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() > 0) n = static_cast<std::uint64_t>(it->get<std::int64_t>());
    else if (it->is_string()) n = core::parse_unsigned(core::trim(it->get_ref<const std::string&>()), 65535);
    if (n && *n >= 1 && *n <= 65535) return static_cast<std::uint16_t>(*n);
  }
  return def;
}

std::optional<std::uint16_t> parse_port_suffix(std::string_view host) {
  auto colon = host.rfind(':');
  // Searching from the right makes "[::1]:9000" give 9000.
  auto n = core::parse_unsigned(colon == std::string_view::npos ? host : host.substr(colon + 1), 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace qyx::client::ui_server
