// Who may use the UI port's guarded routes: only a peer on this machine (127.0.0.0/8, ::1), and
// only a request that names this machine and the UI port as its Host and, when it has one, as
// its Origin, so that a foreign page in a local browser cannot reach them by DNS rebinding.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/net/http_server.hpp"

namespace qyx::client::ui_server {

// Whether the request came from a loopback address; a request without a peer is not local.
bool is_local_peer(const net::Request& req);
// Whether a present Host names this machine (a 127.x address, localhost, [::1] or the host name,
// any case) with `ui_port` (none meaning 80), and a present Origin is "http://" and such a host.
// "Origin: null" is refused. A request without Host (not a browser's) passes this check.
bool is_own_host_and_origin(const net::Request& req, std::uint16_t ui_port);
// Nothing when the request may use a guarded route; else the plain-text 403 carrying `text`
// (the route's "… loopback only") for a peer off this machine, "<route>: host not allowed" or
// "<route>: origin not allowed" (the part of `text` before ": ") for a loopback request that
// names another host or origin, or 500 for a request that carries no peer address.
std::optional<net::Response> refuse_unless_local(const net::Request& req, std::uint16_t ui_port,
                                                 std::string_view text);
// The handler behind refuse_unless_local: a refused request is answered before its body is read.
net::Handler local_only(std::uint16_t ui_port, std::string text, net::Handler handler);

}  // namespace qyx::client::ui_server
