/*
 * Turns address text into network-order bytes and back, and sorts addresses into loopback and
 * local ranges. The range checks work on the bytes parse_ip fills, so different spellings of one
 * address get the same answer. is_loopback_peer starts from text and also unwraps the IPv4-mapped
 * form; the other checks take a parsed address and leave that form alone.
 */
#include "common/net/ip_ranges.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace qyx::net {

std::optional<IpAddr> parse_ip(std::string_view text) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  std::string s(text);
  IpAddr ip;
  // glibc's inet_pton takes strict dotted decimal only (no octal, no short forms).
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    return ip;
  }
  // The zone is cut off before inet_pton, which would refuse it: "fe80::1%eth0" is read as
  // "fe80::1", while a bare trailing "%" is no address.
  if (auto pct = s.find('%'); pct != std::string::npos) {
    if (pct + 1 == s.size()) return std::nullopt;
    s.resize(pct);
  }
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::string format_ip(const IpAddr& ip) {
  const auto& b = ip.bytes;
  char buf[64];
  if (!ip.v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  // A lone zero group is written as "0", not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own ++i this steps over the whole run: in 2001:db8::1 it starts
      // at 2 with length 5, so i becomes 6, then 7.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

bool is_loopback(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) return b[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

bool is_loopback_peer(std::string_view ip_text) {
  const auto ip = parse_ip(ip_text);
  if (!ip) return false;
  const auto& b = ip->bytes;
  bool mapped = ip->v6 && b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; mapped && i < 10; ++i) mapped = b[i] == 0;
  return mapped ? b[12] == 127 : is_loopback(*ip);
}

bool is_local_network(const IpAddr& ip) {
  const auto& b = ip.bytes;
  if (!ip.v6) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
    if (b[0] == 127 || b[0] == 10) return true;
    // The mask keeps the high four bits, so second bytes 16 to 31 match: 31 & 0xf0 is 16, but 32 &
    // 0xf0 is 32.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    return b[0] == 169 && b[1] == 254;
  }
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) zero_prefix = false;
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace qyx::net
