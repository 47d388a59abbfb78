// GET /api/ping: the light probe that tells a caller this server answers and what it can do;
// GET /api/health: the summary of configuration and load for the status lines.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// The fixed name of this server implementation in ping and health.
inline constexpr const char* kEngine = "qyx-cpp";

// The configured API port: QYX_PORT (digits, one optional "+", at most 65535), else ports.json
// beside the executable ("api_port", then "server_port", a whole number or a text of digits,
// 1..65535), else 47801. Not the listener's port, and not trimmed.
std::uint16_t configured_api_port();

// The address of the interface that reaches outside networks (dotted IPv4), "" when none.
std::string lan_ip();

// {api_port, caps, engine, lan_ip, status, version}.
nlohmann::json ping_json();

net::Response handle_get_ping(const AppState&, net::Request&);
net::Response handle_get_health(const AppState&, net::Request&);

}  // namespace qyx::api
