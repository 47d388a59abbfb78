// The access token the client presents to a server that is not on this machine (the server lets
// its own machine in freely), and how a server's refusal is reported: once, not per request.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qyx::net {
struct HttpRequest;
}

namespace qyx::client::app {

// QYX_SERVER_TOKEN, else "server_token" of ports.json, else of client_settings.json; each
// trimmed and taken only when not blank. Empty when none has one.
std::string resolve_server_token(const nlohmann::json& ports);

// Set once at start-up, before any thread: the token is kept only when `server_url` is not on
// loopback, since this machine's server needs none.
void set_server_access(std::string_view server_url, std::string token);
// The token in force for the configured server; empty when none.
const std::string& server_access_token();
// X-QYX-Token on a request to the server, when a token is in force.
void add_server_token(net::HttpRequest& req);

// Every answer status of the server: a 401 writes the WARN line "сервер требует токен доступа"
// once, until the server answers anything else; returns whether it was a 401.
bool note_server_answer(int status);
// Whether the server's last answer was a 401.
bool server_refused();

}  // namespace qyx::client::app
