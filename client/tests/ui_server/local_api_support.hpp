// The local API mounted on a router of its own, with requests injected from a chosen peer or
// served over loopback HTTP.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/net/http_server.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "ui_server/local_api.hpp"

namespace qyx::client::ui_server::testing {

// A peer address outside loopback, for requests that should seem to come from another machine.
inline constexpr const char* kRemote = "192.168.1.20";

inline std::string q(std::string_view v) { return net::percent_encode(v); }

// Calls the routes without a socket: send builds a request and hands it straight to the router,
// and get and post are short forms of it. The switch is set before mounting, so the routes are
// mounted with the chosen value.
struct LocalApi {
  LocalApiState state{.server_url = "http://127.0.0.1:47801", .ui_port = 47800, .local_exec = true};
  net::Router router;

  explicit LocalApi(LocalApiServices services = {}, bool local_exec = true) {
    state.local_exec = local_exec;
    mount_local_api_routes(router, state, std::move(services));
  }

  net::Response send(const std::string& method, const std::string& target, const std::string& body = {},
                     const std::string& peer = "127.0.0.1") const {
    auto req = net::make_request(method, target, body);
    if (method == "POST") req.headers.set("Content-Type", "application/json");
    req.headers.set("Host", "127.0.0.1:" + std::to_string(state.ui_port));
    // No connection supplies the peer, so it is filled in by hand; only the address varies between
    // tests.
    req.peer = net::PeerAddr{peer, 50000};
    return router.handle(std::move(req));
  }
  net::Response get(const std::string& target, const std::string& peer = "127.0.0.1") const {
    return send("GET", target, {}, peer);
  }
  net::Response post(const std::string& target, const nlohmann::json& body,
                     const std::string& peer = "127.0.0.1") const {
    return send("POST", target, body.dump(), peer);
  }
};

// A body that is not JSON gives a discarded value instead of an exception.
inline nlohmann::json body_json(const net::Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// The router served on an ephemeral loopback port.
struct Served {
  std::unique_ptr<net::Server> server;
  int port = 0;
  explicit Served(std::shared_ptr<const net::Router> router) {
    // Port 0 lets the system pick a free port, which is read back after binding.
    auto s = net::Server::bind(std::move(router), "127.0.0.1", 0);
    EXPECT_TRUE(s.has_value());
    // EXPECT_TRUE does not leave the constructor, so a failed bind returns here with server null;
    // the destructor checks for that.
    if (!s) return;
    server = std::move(*s);
    port = server->port();
    server->start();
  }
  ~Served() {
    if (server) server->stop();
  }
  qyx::testing::HttpReply post(const std::string& path, const nlohmann::json& body) const {
    return qyx::testing::http_request(port, "POST", path, body.dump(), {"Content-Type: application/json", kHost});
  }
  qyx::testing::HttpReply get(const std::string& path) const {
    return qyx::testing::http_request(port, "GET", path, "", {kHost});
  }
  // The routes are mounted for the default UI port; the listener's own port is another.
  static constexpr const char* kHost = "Host: localhost:47800";
};

}  // namespace qyx::client::ui_server::testing
