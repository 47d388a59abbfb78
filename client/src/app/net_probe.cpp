/*
 * Checks once whether the router's host resolves and whether its URL answers, and logs each
 * outcome. net_probe_thread() takes the URL from the environment and hands it to log_net_probe(),
 * which cuts out host and port itself for the lookup but gives the HTTP client the whole URL. The
 * two steps are independent: the GET is tried even after a failed lookup. Both block the calling
 * thread.
 */
#include "app/net_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "app/client_log.hpp"
#include "common/core/env.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"

namespace qyx::client::app {

namespace {

using Clock = std::chrono::steady_clock;

std::string ms_since(Clock::time_point t0) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// IPv6 addresses get brackets so the port stays distinct, as in [::1]:443. Any family other than
// AF_INET6 is read as IPv4.
std::string address_text(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace

void net_probe_thread() {
  auto url = core::env_get("QYX_ROUTER_URL");
  if (!url || core::trim(*url).empty()) return;
  std::string_view u = *url;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  log_net_probe("ROUTER", u);
}

void log_net_probe(std::string_view name, std::string_view url) {
  const std::string shown = core::redact_secrets(url);
  const std::string tag = "NET " + std::string(name);
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const std::string_view host_port = rest.substr(0, rest.find('/'));
  const std::string host(host_port.substr(0, host_port.find(':')));
  // Feeds the lookup only, whatever the scheme; the GET takes its port from the URL. A port that
  // does not parse, or exceeds 65535, leaves 443 in place.
  std::uint16_t port = 443;
  if (auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    if (auto n = core::parse_unsigned(host_port.substr(colon + 1), 65535)) port = static_cast<std::uint16_t>(*n);
  }

  auto t0 = Clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    write_client_log("WARN", tag + " dns=" + host + " error=" + ::gai_strerror(rc));
  } else if (!res) {
    write_client_log("WARN", tag + " dns=" + host + " no_addresses");
  } else {
    // The lookup may return several addresses; the line shows the first.
    write_client_log("INFO", tag + " dns=" + host + " addr=" + address_text(res->ai_addr) + " resolve_ms=" + ms_since(t0));
  }
  if (res) ::freeaddrinfo(res);

  net::ClientOptions opts;
  opts.timeouts.total = std::chrono::seconds(6);
  net::HttpClient client(opts);
  // Restarted so that the HTTP line's ms leaves out the lookup above.
  t0 = Clock::now();
  net::HttpRequest req;
  req.url = std::string(url);
  // Only the status counts: the transfer ends once the head is in.
  auto answer = client.send_streamed(req, [](const net::HttpResponse&) { return false; },
                                     [](std::string_view) { return false; });
  // Any status counts as an answer, so a 500 is logged as INFO too; WARN means that the request
  // itself failed.
  if (answer) {
    std::string_view phrase = net::reason_phrase(answer->status);
    write_client_log("INFO", tag + " url=" + shown + " status=" + std::to_string(answer->status) + " " +
                                 std::string(phrase.empty() ? "<unknown status code>" : phrase) + " ms=" + ms_since(t0));
  } else {
    write_client_log("WARN", tag + " url=" + shown + " error=" + answer.error().text + " ms=" + ms_since(t0));
  }
}

}  // namespace qyx::client::app
