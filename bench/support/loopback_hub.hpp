// The server's real hub routes on a loopback listener of their own, for the benchmarks that
// drive the hub: the registry, the dispatcher and the base URL pollers reach it at. Header-only:
// only programs that link the server's library include it.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "common/net/http_server.hpp"
#include "hub/client_hub.hpp"

namespace qyx::bench {

struct LoopbackHub {
  api::AppState state;
  std::unique_ptr<net::Server> server;
  std::string base;

  // `layer`, when given, wraps every route (a counter of requests, say).
  explicit LoopbackHub(std::size_t threads = 256, net::Layer layer = {}) {
    state.clients = std::make_shared<hub::ClientRegistry>();
    state.hub = std::make_shared<hub::ClientHub>(state.clients);
    auto router = app::build_api_router(state);
    if (layer) router->layer(std::move(layer));
    net::ServerOptions opts;
    opts.threads = threads;
    auto s = net::Server::bind(router, "127.0.0.1", 0, opts);
    if (!s) {
      std::fprintf(stderr, "bind: %s\n", s.error().c_str());
      std::exit(1);
    }
    server = std::move(*s);
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  ~LoopbackHub() {
    state.clients->closing.request_stop();
    server->stop();
  }
};

}  // namespace qyx::bench
