#include "common/net/address_guard.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/platform/host.hpp"

namespace qyx::net {

namespace {

struct OwnPorts {
  std::mutex mu;
  std::vector<std::uint16_t> ports;
};
OwnPorts& own() {
  static auto* o = new OwnPorts;
  return *o;
}

const std::string kAllowHint = std::string("; разрешить адрес: ") + std::string(kModelHttpAllowVar);

bool is_unspecified(const IpAddr& ip) {
  const std::size_t n = ip.v6 ? 16 : 4;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; });
}

bool is_link_local(const IpAddr& ip) {
  if (!ip.v6) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// Metadata services reached outside the link-local range: AWS over IPv6, Alibaba Cloud.
bool is_metadata_address(const IpAddr& ip) {
  static const IpAddr kAws6 = *parse_ip("fd00:ec2::254");
  static const IpAddr kAlibaba = *parse_ip("100.100.100.200");
  return ip == kAws6 || ip == kAlibaba;
}

// One of this machine's addresses: loopback, the unspecified address, or an interface's.
bool is_own_address(const IpAddr& ip) {
  if (is_loopback(ip) || is_unspecified(ip)) return true;
  for (const std::string& a : platform::interface_addresses())
    if (auto p = parse_ip(a); p && *p == ip) return true;
  return false;
}

std::optional<std::uint16_t> port_of(std::string_view s) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool allowed(const IpAddr& ip, std::uint16_t port) {
  const std::string list = core::env_get(kModelHttpAllowVar.data()).value_or("");
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = core::trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    std::optional<std::uint16_t> want_port;
    std::string_view addr = item;
    if (item.front() == '[') {
      const auto close = item.find(']');
      if (close == std::string_view::npos) continue;
      addr = item.substr(1, close - 1);
      if (close + 1 < item.size() && item[close + 1] == ':') want_port = port_of(item.substr(close + 2));
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
      const auto colon = item.find(':');
      addr = item.substr(0, colon);
      want_port = port_of(item.substr(colon + 1));
      if (!want_port) continue;
    }
    auto p = parse_ip(addr);
    if (p && *p == ip && (!want_port || *want_port == port)) return true;
  }
  return false;
}

}  // namespace

void add_own_port(std::uint16_t port) {
  if (port == 0) return;
  auto& o = own();
  std::lock_guard lock(o.mu);
  if (std::find(o.ports.begin(), o.ports.end(), port) == o.ports.end()) o.ports.push_back(port);
}

void remove_own_port(std::uint16_t port) {
  auto& o = own();
  std::lock_guard lock(o.mu);
  std::erase(o.ports, port);
}

std::vector<std::uint16_t> own_ports() {
  auto& o = own();
  std::lock_guard lock(o.mu);
  return o.ports;
}

std::optional<std::string> model_address_refusal(const IpAddr& given, std::uint16_t port) {
  IpAddr ip = given;
  // ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.v6 && std::equal(std::begin(kMapped), std::end(kMapped), ip.bytes.begin())) {
    IpAddr v4;
    std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
    ip = v4;
  }
  if (allowed(ip, port)) return std::nullopt;
  const std::string shown = (ip.v6 ? "[" + format_ip(ip) + "]" : format_ip(ip)) + ":" + std::to_string(port);
  if (is_link_local(ip) || is_metadata_address(ip))
    return std::string(kRefusedAddressText) + shown +
           " — локальный адрес канала или служба метаданных облака (169.254.0.0/16, fe80::/10): запросы модели туда не отправляются" +
           kAllowHint;
  const auto ports = own_ports();
  if (std::find(ports.begin(), ports.end(), port) != ports.end() && is_own_address(ip))
    return std::string(kRefusedAddressText) + shown +
           " — порт самого Vandrel (API сервера или интерфейс клиента) на этой машине: запросы модели к нему не отправляются" +
           kAllowHint;
  return std::nullopt;
}

std::optional<std::string> model_host_refusal(std::string_view host) {
  std::string h = core::ascii_lower(host);
  while (h.ends_with('.')) h.pop_back();
  static constexpr std::string_view kNames[] = {"metadata", "metadata.google.internal", "metadata.goog",
                                                "instance-data", "instance-data.ec2.internal",
                                                "metadata.azure.internal"};
  for (std::string_view n : kNames)
    if (h == n) return std::string(kRefusedAddressText) + h + " — имя службы метаданных облака: запросы модели туда не отправляются";
  return std::nullopt;
}

}  // namespace qyx::net
