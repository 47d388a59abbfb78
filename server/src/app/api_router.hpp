// The main API: the route table bound to handlers, the fallback, the layers and the listener.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "api/app_state.hpp"
#include "app/access_token.hpp"

namespace qyx::net {
class Router;
}

namespace qyx::app {

// Builds the router of every route with its layers (CORS, the guard of peers, hosts and the
// access token, 64 MiB body limit) and GET /api/access/token. Without a token no peer off this
// machine gets in.
std::shared_ptr<net::Router> build_api_router(const api::AppState& state, const ServerAccessToken& access = {});

// Opens the listener on bind:port, calls on_listening with the bound port, then serves until
// `stop` is raised: the listener stops accepting, running requests finish and streamed answers
// end after their current pull. A stop raised before the listener opens ends it at once.
std::expected<void, std::string> serve_api(std::shared_ptr<net::Router> router, const std::string& bind,
                                           std::uint16_t port, const std::function<void(std::uint16_t)>& on_listening,
                                           std::stop_token stop = {});

inline constexpr std::size_t kApiBodyLimit = 64ull * 1024 * 1024;

}  // namespace qyx::app
