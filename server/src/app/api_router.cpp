#include "app/api_router.hpp"

#include "app/network_guard.hpp"
#include "app/route_table.hpp"
#include "common/net/cors.hpp"
#include "common/net/http_server.hpp"

namespace qyx::app {

namespace {

net::Response handle_not_found(net::Request&) { return net::Response::text(404, "not found"); }

// Areas that are not built yet answer this until their handlers replace it.
net::Response not_implemented(net::Request&) { return net::Response::text(501, "not implemented"); }

using HandlerFactory = std::function<net::Handler(const AppState&)>;

// The handlers that exist so far, by their name in the route table.
const std::map<std::string, HandlerFactory>& built_handlers() {
  static const std::map<std::string, HandlerFactory> handlers = {};
  return handlers;
}

}  // namespace

std::shared_ptr<net::Router> build_api_router(const AppState& state) {
  auto router = std::make_shared<net::Router>();
  const auto& built = built_handlers();
  for (const RouteEntry& r : route_table()) {
    auto it = built.find(r.handler);
    router->route(r.method, r.path, it == built.end() ? net::Handler(not_implemented) : it->second(state));
  }
  router->fallback(handle_not_found);
  // Outermost first: CORS answers preflights for any peer, then the guard judges the peer.
  router->layer(net::cors_layer());
  router->layer(network_guard);
  router->body_limit(kApiBodyLimit);
  return router;
}

std::expected<void, std::string> serve_api(std::shared_ptr<net::Router> router, const std::string& bind,
                                           std::uint16_t port, const std::function<void(std::uint16_t)>& on_listening) {
  auto server = net::Server::bind(std::move(router), bind, port);
  if (!server) return std::unexpected(server.error());
  on_listening((*server)->port());
  return (*server)->serve();
}

}  // namespace qyx::app
