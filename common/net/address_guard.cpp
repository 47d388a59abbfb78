/*
 * Decides whether a request made by the model may go to a host or address, and keeps the ports
 * this process has registered. Names are judged by comparison alone. Addresses meet the user's
 * allow list first, then the link-local and metadata rules, then the test for a Vandrel port on
 * this machine. That last test goes from registered ports to running instances and finally to an
 * HTTP probe, so a call can block. The port list is shared between threads under its own mutex.
 */
#include "common/net/address_guard.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/core/env.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/platform/host.hpp"
#include "common/platform/instances.hpp"

namespace qyx::net {

namespace {

struct OwnPorts {
  std::mutex mu;
  std::vector<std::uint16_t> ports;
};
// Allocated once and never deleted, so no destructor runs at exit while another thread may still
// use the list.
OwnPorts& own() {
  static auto* o = new OwnPorts;
  return *o;
}

const std::string kAllowHint = std::string("; разрешить адрес: ") + std::string(kModelHttpAllowVar);

// For IPv4 only the first four bytes hold the address, so the rest are not looked at.
bool is_unspecified(const IpAddr& ip) {
  const std::size_t n = ip.v6 ? 16 : 4;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<std::ptrdiff_t>(n), [](auto b) { return b == 0; });
}

bool is_link_local(const IpAddr& ip) {
  if (!ip.v6) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  // The mask keeps the top two bits of the second byte, which makes this a /10: fe80 to febf
  // match, fec0 does not.
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// Metadata services reached outside the link-local range: AWS over IPv6, Alibaba Cloud.
bool is_metadata_address(const IpAddr& ip) {
  // Parsed once, on first use, and dereferenced without a test, so both literals must remain texts
  // that parse_ip accepts.
  static const IpAddr kAws6 = *parse_ip("fd00:ec2::254");
  static const IpAddr kAlibaba = *parse_ip("100.100.100.200");
  return ip == kAws6 || ip == kAlibaba;
}

// One of this machine's addresses: loopback, the unspecified address, or an interface's.
bool is_own_address(const IpAddr& ip) {
  if (is_loopback(ip) || is_unspecified(ip)) return true;
  // Asked anew on each call, so an interface that came up after the start counts too.
  for (const std::string& a : platform::interface_addresses())
    if (auto p = parse_ip(a); p && *p == ip) return true;
  return false;
}

// The whole text must be a number from 1 to 65535: "", "0", "80a" and "65536" give nothing.
std::optional<std::uint16_t> port_of(std::string_view s) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The variable is read on each call, so nothing here has to be refreshed when it changes. Its name
// is passed as a C string, which works because the view covers a whole literal.
bool allowed(const IpAddr& ip, std::uint16_t port) {
  const std::string list = core::env_get(kModelHttpAllowVar.data()).value_or("");
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = core::trim(rest.substr(0, comma));
    // Moved on before the item is examined, so that the continues below cannot loop on the same
    // item.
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
      // Exactly one colon means address:port. A bare IPv6 address has at least two, stays whole
      // and matches on every port.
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

// Waits for `events` on `fd` until `deadline`; false on a time-out or an error.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Computed again on each round, so interrupting signals do not stretch the wait. The cast
    // truncates, so less than a millisecond left counts as a time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up counts as ready, so the caller's next socket call meets the end of the stream; an
    // error flag alone does not.
    if (n > 0) return (p.revents & (events | POLLHUP)) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Whether a Vandrel server answers GET /api/ping at ip:port (within a second): its answer names
// the engine. Anything else, no answer or a slow one is no Vandrel.
bool answers_as_vandrel(const IpAddr& ip, std::uint16_t port) {
  // Address bytes are already in network order and are copied as they are; only the port needs
  // htons.
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (ip.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // One deadline covers connecting and all the reads together, so a peer that sends byte by byte
  // cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::string answer;
  bool sent = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 || errno == EINPROGRESS) {
    int err = 0;
    socklen_t el = sizeof err;
    // A writable socket only means the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    if (wait_fd(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) {
      const std::string host = ip.v6 ? "[" + format_ip(ip) + "]" : format_ip(ip);
      const std::string request =
          "GET /api/ping HTTP/1.0\r\nHost: " + host + ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A partial send counts
      // as a failure and no answer is read.
      sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
  }
  char buf[4096];
  // Ends when the peer closes, at the deadline, or once 16384 bytes are held; the last piece may
  // carry the text up to 4095 bytes past that.
  while (sent && answer.size() < 16384 && wait_fd(fd, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.") || answer.find(" 200 ") == std::string::npos) return false;
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return false;
  auto v = core::parse_json(std::string_view(answer).substr(body + 4));
  if (!v || !v->is_object()) return false;
  const auto engine = v->find("engine");
  return engine != v->end() && *engine == "qyx-cpp";
}

// A port of any Vandrel instance of this machine: this process's own and its client's, those
// the running instances noted, and, for any other, what the port answers.
bool is_vandrel_port(const IpAddr& ip, std::uint16_t port) {
  // Cheapest source first: the list in memory, then the noted instances, and the network probe
  // only when neither knows the port.
  const auto ports = own_ports();
  if (std::find(ports.begin(), ports.end(), port) != ports.end()) return true;
  for (const auto& r : platform::running_instances())
    if (r.port == port) return true;
  return answers_as_vandrel(ip, port);
}

}  // namespace

void add_own_port(std::uint16_t port) {
  if (port == 0) return;
  auto& o = own();
  std::lock_guard lock(o.mu);
  // A port is kept once however often it is added, so a single remove_own_port drops it.
  if (std::find(o.ports.begin(), o.ports.end(), port) == o.ports.end()) o.ports.push_back(port);
}

void remove_own_port(std::uint16_t port) {
  auto& o = own();
  std::lock_guard lock(o.mu);
  std::erase(o.ports, port);
}

// Returns a copy made under the lock, so callers can search it without holding the mutex.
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
  // Comes before every refusal, so an entry of the user's overrides the metadata rules as well as
  // the port rule.
  if (allowed(ip, port)) return std::nullopt;
  const std::string shown = (ip.v6 ? "[" + format_ip(ip) + "]" : format_ip(ip)) + ":" + std::to_string(port);
  if (is_link_local(ip) || is_metadata_address(ip))
    return std::string(kRefusedAddressText) + shown +
           " — локальный адрес канала или служба метаданных облака (169.254.0.0/16, fe80::/10): запросы модели туда не отправляются" +
           kAllowHint;
  // The order matters: the port test may open a connection, and is_own_address keeps that probe to
  // this machine's addresses.
  if (is_own_address(ip) && is_vandrel_port(ip, port))
    return std::string(kRefusedAddressText) + shown +
           " — порт Vandrel (API сервера или интерфейс клиента) на этой машине: запросы модели к нему не отправляются" +
           kAllowHint;
  return std::nullopt;
}

// Compares whole names after lower-casing and dropping all final dots, so
// "Metadata.Google.Internal." is refused while a longer name containing it is not. The user's
// allow list is not consulted here.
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
