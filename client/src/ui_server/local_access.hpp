// Who may use the UI port's guarded routes: only a peer on this machine (127.0.0.0/8, ::1).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/net/http_server.hpp"

namespace qyx::client::ui_server {

// Whether the request came from a loopback address; a request without a peer is not local.
bool is_local_peer(const net::Request& req);
// Nothing when the request may use a guarded route, else the plain-text 403 carrying `text`
// (the route's "… loopback only").
std::optional<net::Response> refuse_unless_local(const net::Request& req, std::uint16_t ui_port,
                                                 std::string_view text);

}  // namespace qyx::client::ui_server
