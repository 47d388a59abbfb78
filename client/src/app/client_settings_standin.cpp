// Stand-in until the client settings are built.
#include "app/client_settings.hpp"

#include "common/net/http_server.hpp"

namespace qyx::client::app {

void mount_local_settings_routes(net::Router& router, std::uint16_t) {
  router.get("/api/local/settings", [](net::Request&) { return net::Response::text(501, "not implemented"); });
  router.post("/api/local/settings", [](net::Request&) { return net::Response::text(501, "not implemented"); });
}

}  // namespace qyx::client::app
