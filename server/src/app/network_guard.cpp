#include "app/network_guard.hpp"

#include <cstdio>
#include <string>

#include "common/core/env.hpp"
#include "common/core/time.hpp"
#include "common/net/ip_ranges.hpp"

namespace qyx::app {

net::Response network_guard(net::Request& req, net::Next next) {
  if (core::env_equals("QYX_ALLOW_EXTERNAL", "1")) return next(req);
  if (!req.peer) return next(req);
  // A peer text that does not read as an address is judged external.
  auto ip = net::parse_ip(req.peer->ip);
  if (ip && net::is_local_network(*ip)) return next(req);

  std::string line = "[network-guard] rejected external request from ";
  line += ip ? net::format_ip(*ip) : req.peer->ip;
  line += " at ";
  line += core::now_rfc3339();
  line += '\n';
  std::fputs(line.c_str(), stderr);  // one call, so concurrent rejections do not interleave
  return net::Response::text(403, kGuardRefusal);
}

}  // namespace qyx::app
