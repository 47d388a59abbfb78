// The client's HTTP server on the UI port: the router of the UI page and the local API, and the
// thread that serves it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace qyx::net {
class Router;
}

namespace qyx::client::ui_server {

// What the local API's handlers share.
struct LocalApiState {
  std::string server_url;
  std::uint16_t ui_port = 0;
  bool local_exec = true;
};

// The routes of the UI and the local API. For now "/" serves a small page whose first block
// (up to its first empty line, CR LF line ends) names the program, so that a second start on
// the same port recognises it.
std::shared_ptr<net::Router> local_api_router(const LocalApiState& state);

// Thread body: binds "address:port" (the address may be empty: all interfaces) and serves the
// router until serving ends. A failed bind writes the ERROR line and ends the thread; the end
// of serving writes the WARN line.
void ui_server_thread(const std::string& listen_address, std::shared_ptr<const net::Router> router);

}  // namespace qyx::client::ui_server
