// The client's ports and addresses, settled once at start-up from the environment, ports.json
// beside the executable and the defaults, and the host text the server check works on.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qyx::client::app {

inline constexpr std::uint16_t kDefaultApiPort = 47801;
inline constexpr std::uint16_t kDefaultUiPort = 47800;

struct StartupConfig {
  std::uint16_t api_port = kDefaultApiPort;
  std::string server_url;
  std::uint16_t ui_port = kDefaultUiPort;
  std::string ui_bind;
  nlohmann::json ports = nlohmann::json::object();  // the parsed ports.json, kept for profile_dir
  std::string server_token;  // resolve_server_token: for a server on another machine
};

// QYX_API_PORT / api_port, server_port / 47801; QYX_SERVER_URL unchanged / server_url trimmed
// without trailing "/" / the loopback URL of the API port; QYX_UI_PORT / ui_port, client_port /
// 47800; QYX_UI_BIND unchanged / 0.0.0.0. Never fails.
StartupConfig resolve_startup_config();
// The same over a ports.json value already read.
StartupConfig resolve_startup_config(nlohmann::json ports);

// "host:port" of a server URL: leading "http://" and then "https://" (each repeated) and
// trailing "/" removed, cut at the first "/", ":47801" added when it has no ':'.
std::string server_host(std::string_view url);

// Whether the host of "host:port" is this machine: "localhost" in any case, an IPv4 address in
// 127.0.0.0/8, or [::1]. Only such a server is probed, replaced or started.
bool host_is_local(std::string_view host_port);

}  // namespace qyx::client::app
