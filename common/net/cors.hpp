// The CORS layer: cross-origin requests are answered for pages of the user's own machine and
// local networks only, so a web site open in the user's browser cannot drive the API.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/http_server.hpp"

namespace qyx::net {

// An origin ("http://host[:port]", also https) whose host is loopback (127.0.0.0/8, localhost,
// [::1]) or an address of the local ranges in ip_ranges.hpp.
bool is_allowed_origin(std::string_view origin);

// An origin taken apart: "http://host[:port]" or https, the port the scheme's default when none
// is named. IPv6 hosts are given without their brackets.
struct OriginParts {
  bool https = false;
  std::string host;
  bool bracketed = false;
  std::uint16_t port = 80;
};
std::optional<OriginParts> parse_origin(std::string_view origin);

// Whether the origin's host can only mean this machine: localhost, a loopback address, an
// address of one of its interfaces, or its host name (any case).
bool names_this_machine(const OriginParts& origin);

// Whether a request may come from a page of `origin`.
using OriginCheck = std::function<bool(const Request&, std::string_view origin)>;

// A request without Origin passes. One from an allowed origin (`allowed`, by default
// is_allowed_origin) passes and its answer names the
// origin in Access-Control-Allow-Origin; any other origin gets 403 before the rest of the chain.
// Every OPTIONS request is answered here as a preflight (any method, the requested headers, no
// credentials, nothing exposed), so it never reaches the layers behind this one. Every answer
// carries Vary: origin, access-control-request-method, access-control-request-headers.
Layer cors_layer(OriginCheck allowed = {});

}  // namespace qyx::net
