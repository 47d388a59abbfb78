#include "ui_server/local_access.hpp"

#include <string>

#include "common/net/ip_ranges.hpp"

namespace qyx::client::ui_server {

bool is_local_peer(const net::Request& req) {
  if (!req.peer) return false;
  auto ip = net::parse_ip(req.peer->ip);
  return ip && net::is_loopback(*ip);
}

std::optional<net::Response> refuse_unless_local(const net::Request& req, std::uint16_t,
                                                 std::string_view text) {
  if (is_local_peer(req)) return std::nullopt;
  return net::Response::text(403, std::string(text));
}

}  // namespace qyx::client::ui_server
