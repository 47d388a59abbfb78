// The browser sign-in of an MCP server (authorization code with PKCE S256): the start route
// that builds the authorization URL, the redirect target GET /oauth/callback, and the exchange
// route for a code obtained another way. Started sign-ins live in memory only, at most 64 and
// at most 10 minutes each.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/net/http_server.hpp"

namespace qyx::client::mcp {

// POST /api/local/mcp/oauth/start and /exchange (loopback peers only), GET /oauth/callback
// (any peer).
void mount_mcp_oauth_routes(net::Router& router, std::uint16_t ui_port);

// Tests only: the clock the age of a started sign-in is read from.
void set_oauth_signin_clock(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace qyx::client::mcp
