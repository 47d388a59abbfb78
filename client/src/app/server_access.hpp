// The access token the client presents to a server that is not on this machine (the server lets
// its own machine in freely), and how a server's refusal is reported: once, not per request.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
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
// The id this client and the pages it serves name themselves with (X-QYX-Client): "client-"
// and 8 hex digits, the same for each start of the client with this machine, client data
// folder and UI port, and different for two clients that run side by side.
std::string make_client_id(std::uint16_t ui_port);
// Set once at start-up, before any thread; empty until then.
void set_client_id(std::string id);
const std::string& client_id();

// X-QYX-Client (once set) and X-QYX-Token (when a token is in force) on a request to the
// server: the hub queues a chat's jobs for the client whose page sent the turn.
void add_server_headers(net::HttpRequest& req);

// Every answer status of the server: a 401 writes the WARN line "сервер требует токен доступа"
// once, until the server answers anything else; returns whether it was a 401.
bool note_server_answer(int status);
// Whether the server's last answer was a 401.
bool server_refused();

}  // namespace qyx::client::app
