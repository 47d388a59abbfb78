/*
 * Settles each setting from the environment first, then ports.json, then a default, and reduces a
 * server URL to the host:port text that host_is_local judges. The API port is resolved before the
 * server URL because the last fallback URL is built from it.
 */
#include "app/startup_config.hpp"

#include <arpa/inet.h>

#include "app/server_access.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/platform/ports_file.hpp"
#include "ui_server/client_env.hpp"

namespace qyx::client::app {

namespace {

// An environment port: decimal 0..65535 with an optional leading "+", nothing else.
std::optional<std::uint16_t> env_port(const char* name) {
  auto v = core::env_get(name);
  if (!v) return std::nullopt;
  // Text that does not parse or exceeds 65535 counts as unset, so the caller's value_or falls back
  // to ports.json or the default.
  auto n = core::parse_unsigned(*v, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::string file_server_url(const nlohmann::json& ports) {
  if (!ports.is_object()) return {};
  auto it = ports.find("server_url");
  if (it == ports.end() || !it->is_string()) return {};
  // A value of only blanks or slashes ends up empty, which the caller treats as no URL given.
  std::string_view url = core::trim(it->get_ref<const std::string&>());
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

StartupConfig resolve_startup_config() {
  return resolve_startup_config(platform::read_ports_file(ui_server::client_exe_dir()));
}

StartupConfig resolve_startup_config(nlohmann::json ports) {
  StartupConfig c;
  c.ports = std::move(ports);
  c.api_port = env_port("QYX_API_PORT")
                   .value_or(ui_server::read_json_port(c.ports, "api_port", "server_port", kDefaultApiPort));
  if (auto url = core::env_get("QYX_SERVER_URL")) {
    c.server_url = *url;
  } else if (auto from_file = file_server_url(c.ports); !from_file.empty()) {
    c.server_url = std::move(from_file);
  } else {
    c.server_url = "http://127.0.0.1:" + std::to_string(c.api_port);
  }
  c.ui_port = env_port("QYX_UI_PORT")
                  .value_or(ui_server::read_json_port(c.ports, "ui_port", "client_port", kDefaultUiPort));
  c.ui_bind = core::env_get("QYX_UI_BIND").value_or("0.0.0.0");
  c.server_token = resolve_server_token(c.ports);
  return c;
}

std::string server_host(std::string_view url) {
  while (url.starts_with("http://")) url.remove_prefix(7);
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  url = url.substr(0, url.find('/'));
  std::string host(url);
  if (host.find(':') == std::string::npos) host += ":" + std::to_string(kDefaultApiPort);
  return host;
}

bool host_is_local(std::string_view host_port) {
  std::string_view host = host_port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:47801" the bracket closes at index 4, so three characters from index 1 give
    // "::1".
    return host.substr(1, close - 1) == "::1";
  }
  host = host.substr(0, host.rfind(':'));
  if (core::iequals(host, "localhost")) return true;
  in_addr a{};
  // Names are not resolved: anything but "localhost" or a dotted IPv4 address counts as remote.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace qyx::client::app
