// The network guard: the main API answers only the user's machine and the networks the user
// reaches directly (LAN, VPN), only for a Host that names this server, and a peer that is not
// this machine only with the access token; everyone else is answered before any handler runs.
#pragma once
#include <memory>

#include "common/core/access_token.hpp"
#include "common/net/access_check.hpp"
#include "common/net/http_server.hpp"

namespace qyx::app {

inline constexpr const char* kGuardRefusal = "API доступен только из LAN/VPN";
inline constexpr const char* kHostRefusal = "host not allowed";
inline constexpr const char* kTokenRefusal = "access token required";

// Layer. Off while QYX_ALLOW_EXTERNAL is exactly "1" (read on every request). A request without
// a peer address passes, as does a peer in the local ranges (net::is_local_network). Any other
// peer gets 403 with kGuardRefusal, and one line on standard error:
// "[network-guard] rejected external request from <ip> at <RFC 3339 time>".
net::Response network_guard(net::Request& req, net::Next next);

struct AccessPolicy {
  core::TokenCheck token;            // an empty one lets no peer off this machine in
  std::shared_ptr<const net::HostAllowList> hosts;
};

// Layer in the network guard's place: network_guard's ranges first; then a present Host must
// name this server (else 403 kHostRefusal; a request without Host, which no browser sends,
// passes); then a peer that is not loopback must present the token (else 401 kTokenRefusal),
// except for GET and HEAD /api/ping, which stays open so a client can find a server. A request
// without a peer address (injected in process) needs no token.
net::Layer access_guard(std::shared_ptr<const AccessPolicy> policy);

// Whether a page of `origin` may use the API (the CORS layer's check). A request from this
// machine (or without a peer) passes only from the UI of a client on this machine (its UI port:
// the configured one or one a running client has noted in the instance registry) or from this
// server's own page, either under one of this machine's names; so a local web page of any other
// program cannot drive the API through the user's browser. A peer off this machine, which must
// present the access token, keeps the local-network rule of net::is_allowed_origin.
bool page_origin_allowed(const net::Request& req, std::string_view origin);

// Whether the request came over loopback (127.0.0.0/8, ::1, also as ::ffff:127.x.y.z).
bool from_loopback(const net::Request& req);

}  // namespace qyx::app
