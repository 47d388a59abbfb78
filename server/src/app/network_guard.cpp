#include "app/network_guard.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "common/core/env.hpp"
#include "common/core/time.hpp"
#include "common/net/address_guard.hpp"
#include "common/net/cors.hpp"
#include "common/net/ip_ranges.hpp"
#include "common/platform/instances.hpp"

namespace qyx::app {

namespace {

// The answer of the address ranges' check, or nothing when the peer passes.
std::optional<net::Response> range_refusal(const net::Request& req) {
  if (core::env_equals("QYX_ALLOW_EXTERNAL", "1")) return std::nullopt;
  if (!req.peer) return std::nullopt;
  // A peer text that does not read as an address is judged external.
  auto ip = net::parse_ip(req.peer->ip);
  if (ip && net::is_local_network(*ip)) return std::nullopt;

  std::string line = "[network-guard] rejected external request from ";
  line += ip ? net::format_ip(*ip) : req.peer->ip;
  line += " at ";
  line += core::now_rfc3339();
  line += '\n';
  std::fputs(line.c_str(), stderr);  // one call, so concurrent rejections do not interleave
  return net::Response::text(403, kGuardRefusal);
}

}  // namespace

net::Response network_guard(net::Request& req, net::Next next) {
  if (auto refusal = range_refusal(req)) return std::move(*refusal);
  return next(req);
}

bool from_loopback(const net::Request& req) { return req.peer && net::is_loopback_peer(req.peer->ip); }

bool page_origin_allowed(const net::Request& req, std::string_view origin) {
  if (req.peer && !from_loopback(req)) return net::is_allowed_origin(origin);
  auto parts = net::parse_origin(origin);
  if (!parts || parts->https || !net::names_this_machine(*parts)) return false;
  const auto own = net::own_ports();
  if (std::find(own.begin(), own.end(), parts->port) != own.end()) return true;
  const auto running = platform::running_instances();
  return std::any_of(running.begin(), running.end(),
                     [&](const platform::RunningInstance& r) { return r.kind == "client" && r.port == parts->port; });
}

net::Layer access_guard(std::shared_ptr<const AccessPolicy> policy) {
  return [policy = std::move(policy)](net::Request& req, net::Next next) -> net::Response {
    if (auto refusal = range_refusal(req)) return std::move(*refusal);
    // Every Host field counts: a second one must not smuggle a foreign name past the first.
    for (std::string_view host : req.headers.get_all("Host"))
      if (!policy->hosts || !policy->hosts->allows(host)) return net::Response::text(403, kHostRefusal);
    if (!req.peer || from_loopback(req)) return next(req);
    if ((req.method == "GET" || req.method == "HEAD") && req.path == "/api/ping") return next(req);
    auto token = net::presented_token(req);
    if (!token || !policy->token.matches(*token)) {
      auto res = net::Response::text(401, kTokenRefusal);
      res.headers.set("WWW-Authenticate", "Bearer");
      return res;
    }
    return next(req);
  };
}

}  // namespace qyx::app
