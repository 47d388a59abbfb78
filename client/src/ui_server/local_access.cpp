#include "ui_server/local_access.hpp"

#include <string>

#include "common/core/strings.hpp"
#include "common/net/ip_ranges.hpp"
#include "common/platform/host.hpp"

namespace qyx::client::ui_server {

namespace {

struct HostPort {
  std::string host;  // IPv6 literals keep their brackets
  std::uint16_t port = 80;
};

// "name", "name:port", "[v6]" or "[v6]:port"; nothing for anything else.
std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort hp;
  std::string_view rest;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    hp.host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (hp.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    auto port = core::parse_unsigned(rest.substr(1), 65535, false);
    if (!port) return std::nullopt;
    hp.port = static_cast<std::uint16_t>(*port);
  }
  return hp;
}

// A name that can only mean this machine: a 127.x address, localhost, [::1], or its host name.
bool names_this_machine(const std::string& host) {
  const std::string lower = core::ascii_lower(host);
  if (lower == "localhost" || lower == "[::1]") return true;
  if (auto ip = net::parse_ip(lower); ip && !ip->v6 && net::is_loopback(*ip)) return true;
  auto own = platform::system_host_name();
  return own && core::ascii_lower(*own) == lower;
}

bool is_own_authority(std::string_view text, std::uint16_t ui_port) {
  auto hp = split_host_port(text);
  return hp && hp->port == ui_port && names_this_machine(hp->host);
}

}  // namespace

bool is_local_peer(const net::Request& req) {
  if (!req.peer) return false;
  auto ip = net::parse_ip(req.peer->ip);
  return ip && net::is_loopback(*ip);
}

namespace {

// Which of the two a request fails: "host not allowed" or "origin not allowed"; nothing when both
// name this machine and the UI port.
std::optional<std::string_view> host_or_origin_fault(const net::Request& req, std::uint16_t ui_port) {
  // A browser always names the host it thinks it talks to; a page of another site that a
  // rebound DNS name led here names that site, so it is turned away.
  if (auto host = req.header("Host"); host && !is_own_authority(core::trim(*host), ui_port)) return "host not allowed";
  if (auto origin = req.header("Origin")) {
    std::string_view o = core::trim(*origin);
    if (!o.starts_with("http://") || !is_own_authority(o.substr(7), ui_port)) return "origin not allowed";
  }
  return std::nullopt;
}

}  // namespace

bool is_own_host_and_origin(const net::Request& req, std::uint16_t ui_port) {
  return !host_or_origin_fault(req, ui_port);
}

std::optional<net::Response> refuse_unless_local(const net::Request& req, std::uint16_t ui_port,
                                                 std::string_view text) {
  if (!req.peer) return net::Response::text(500, "peer address missing");
  if (!is_local_peer(req)) return net::Response::text(403, std::string(text));
  // From this machine the refusal names the rule it broke, not the peer's address.
  if (auto fault = host_or_origin_fault(req, ui_port)) {
    const auto colon = text.find(": ");
    const std::string route(colon == std::string_view::npos ? std::string_view("local API") : text.substr(0, colon));
    return net::Response::text(403, route + ": " + std::string(*fault));
  }
  return std::nullopt;
}

net::Handler local_only(std::uint16_t ui_port, std::string text, net::Handler handler) {
  return [ui_port, text = std::move(text), h = std::move(handler)](net::Request& req) {
    if (auto refusal = refuse_unless_local(req, ui_port, text)) return *refusal;
    return h(req);
  };
}

}  // namespace qyx::client::ui_server
