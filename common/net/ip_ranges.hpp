// IP addresses as text, and the address ranges our servers answer: loopback, private and
// link-local networks (the user's machine, LAN and VPN), never the public internet.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::net {

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first four
  bool operator==(const IpAddr&) const = default;
};

// Dotted-decimal IPv4 or any textual IPv6 form (a "%zone" suffix is accepted and dropped).
// No brackets, no port, no leading zeros in IPv4 parts.
std::optional<IpAddr> parse_ip(std::string_view text);

// Dotted decimal for IPv4; for IPv6 the compressed lower-case form ("2001:db8::1"), with an
// IPv4-mapped address written "::ffff:a.b.c.d".
std::string format_ip(const IpAddr& ip);

// 127.0.0.0/8 and ::1.
bool is_loopback(const IpAddr& ip);
// A peer's address text that is loopback, also as an IPv4-mapped ::ffff:127.x.y.z (an IPv4
// client of a dual-stack listener); false for text that is no address.
bool is_loopback_peer(std::string_view ip_text);

// The ranges a LAN/VPN-only listener admits: 0.0.0.0, 127/8, 10/8, 172.16/12, 192.168/16,
// 169.254/16; ::, ::1, fc00::/7, fe80::/10. An IPv6 address is judged by the IPv6 rows only, so
// IPv4-mapped forms such as ::ffff:127.0.0.1 are outside.
bool is_local_network(const IpAddr& ip);

}  // namespace qyx::net
