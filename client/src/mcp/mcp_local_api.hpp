// The page's routes for the user's MCP servers: list, save, delete, switch on or off, call a
// tool, and the OAuth sign-in. Loopback peers only, but for the sign-in's redirect target.
#pragma once
#include <cstdint>

#include "common/net/http_server.hpp"

namespace qyx::client::mcp {

void mount_mcp_local_api(net::Router& router, std::uint16_t ui_port);

}  // namespace qyx::client::mcp
