// The real hub serving the server's routes on a free loopback port, for tests that poll and
// post over HTTP. Closing the registry first lets waiting polls answer before the listener stops.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "common/net/http_server.hpp"
#include "hub/client_hub.hpp"

namespace qyx::testing {

struct LoopbackHub {
  api::AppState state;
  std::unique_ptr<net::Server> server;
  std::string base;  // "http://127.0.0.1:<port>"

  // Call from SetUp (it asserts).
  void start() {
    state.clients = std::make_shared<hub::ClientRegistry>();
    state.hub = std::make_shared<hub::ClientHub>(state.clients);
    auto s = net::Server::bind(app::build_api_router(state), "127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  ~LoopbackHub() {
    if (!server) return;
    state.clients->closing.request_stop();
    server->stop();
  }
};

}  // namespace qyx::testing
