// The network guard: the main API answers only the user's machine and the networks the user
// reaches directly (LAN, VPN); every other peer gets 403 before any handler runs.
#pragma once
#include "common/net/http_server.hpp"

namespace qyx::app {

inline constexpr const char* kGuardRefusal = "API доступен только из LAN/VPN";

// Layer. Off while QYX_ALLOW_EXTERNAL is exactly "1" (read on every request). A request without
// a peer address passes, as does a peer in the local ranges (net::is_local_network). Any other
// peer gets 403 with kGuardRefusal, and one line on standard error:
// "[network-guard] rejected external request from <ip> at <RFC 3339 time>".
net::Response network_guard(net::Request& req, net::Next next);

}  // namespace qyx::app
