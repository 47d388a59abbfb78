// The client's own settings file and the routes that read and change it.
#pragma once
#include <cstdint>

namespace qyx::net {
class Router;
}

namespace qyx::client::app {

// GET and POST /api/local/settings on the UI port's router.
void mount_local_settings_routes(net::Router& router, std::uint16_t ui_port);

}  // namespace qyx::client::app
