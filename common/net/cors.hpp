// The CORS layer: cross-origin requests are answered for pages of the user's own machine and
// local networks only, so a web site open in the user's browser cannot drive the API.
#pragma once
#include <string_view>

#include "common/net/http_server.hpp"

namespace qyx::net {

// An origin ("http://host[:port]", also https) whose host is loopback (127.0.0.0/8, localhost,
// [::1]) or an address of the local ranges in ip_ranges.hpp.
bool is_allowed_origin(std::string_view origin);

// A request without Origin passes. One from an allowed origin passes and its answer names the
// origin in Access-Control-Allow-Origin; any other origin gets 403 before the rest of the chain.
// Every OPTIONS request is answered here as a preflight (any method, the requested headers, no
// credentials, nothing exposed), so it never reaches the layers behind this one. Every answer
// carries Vary: origin, access-control-request-method, access-control-request-headers.
Layer cors_layer();

}  // namespace qyx::net
