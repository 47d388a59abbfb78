// The client's HTTP server on the UI port: the route table of the page, its generated config
// script and the local API, and the thread that binds the port and serves it for the life of
// the process.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::net {
class Router;
class Server;
struct Request;
}  // namespace qyx::net

namespace qyx::client::ui_server {

// What the UI port's handlers share: built once at start-up, read-only afterwards.
struct LocalApiState {
  std::string server_url;
  std::uint16_t ui_port = 0;
  bool local_exec = true;  // false only when QYX_LOCAL_EXEC is exactly "0"
  std::string ui_bind = "0.0.0.0";  // the address the UI port listens on (QYX_UI_BIND)
  std::string client_id;  // the client's own id, which its pages send as theirs; empty: none
};

// The UI port's listening address as a page shows it: "127.0.0.1:47800", "[::]:47800".
std::string ui_listen_text(std::string_view bind, std::uint16_t port);
// True when `bind` lets only this machine in (127.x.y.z, ::1, localhost).
bool ui_bind_is_loopback(std::string_view bind);

// The whole route table of the UI port: the page's assets, /config.js, info, clientlog, the
// desktop actions, the client settings, the local API and the MCP routes (which answer 501
// until the client's MCP host serves them).
std::shared_ptr<net::Router> local_api_router(const LocalApiState& state);

// The body of /config.js for a request's Host header (nothing: no header) and the configured
// server base: a page loaded through another machine's name or address is pointed at the
// server on that machine.
std::string config_script(std::optional<std::string_view> host, std::string_view server_url);
// With a client id: a second statement, "window.QYX_CLIENT_ID = " and the id as a literal, so
// the page names itself as the client that served it.
std::string config_script(std::optional<std::string_view> host, std::string_view server_url, std::string_view client_id);

// What run_ui_server does besides binding and serving, replaceable by tests.
struct UiServeHooks {
  std::function<std::expected<std::unique_ptr<net::Server>, std::string>(
      std::shared_ptr<const net::Router>, const std::string& host, std::uint16_t port)>
      bind;
  std::function<std::expected<void, std::string>(net::Server&)> serve;
  // Ends the process (default: the client log flushed, then _exit, since exit handlers can
  // deadlock under the window toolkit). A test's hook returns, and so does run_ui_server.
  std::function<void(int code)> exit;
  int attempts = 50;
  std::chrono::milliseconds pause{200};
};

// Binds "host:port" (a bracketed IPv6 host allowed), up to `attempts` times `pause` apart, then
// serves the router until serving ends. Giving up on the bind (ERROR "не удалось занять
// UI-порт …"), a serve error (ERROR "UI server упал: …") and serving that returns (WARN "UI
// server завершился") all end the process with exit code 1.
void run_ui_server(const std::string& listen_address, std::shared_ptr<const net::Router> router,
                   const UiServeHooks& hooks = {});

// The UI server thread's body: run_ui_server with the real listener and exit.
void ui_server_thread(const std::string& listen_address, std::shared_ptr<const net::Router> router);

}  // namespace qyx::client::ui_server
