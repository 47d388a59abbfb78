// Load test of the HTTP layer on loopback: a router with the network guard, one GET route and
// a fallback, driven by many keep-alive connections at once. Prints requests per second and
// latency percentiles.
//
// Then the guard's own cost in process: the same requests injected into a router with the
// plain address guard and into one with the guard of hosts and the access token, timed one by
// one on a single thread.
//
//   bench_router [--seconds N (1..30, default 3)] [--conns N (1..256, default 64)] [--plain-guard]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/network_guard.hpp"
#include "common/net/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs an HTTP server inside this process and loads it over loopback, one thread to a keep-alive
// connection, until a common deadline. Each thread fills its own Worker, so no lock is needed, and
// main merges them once all threads have joined. After the server has stopped, the guard is timed
// without sockets by passing requests straight to the router's handle. The exit status is 1 when
// the server cannot bind or any request failed.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The result of one connection. Only complete answers get a latency, so failed requests appear in
// errors and not in the throughput; not_found counts a part of the timed answers. reconnects
// counts attempts, including those that fail.
struct Worker {
  std::vector<std::uint32_t> latency_us;
  std::uint64_t errors = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t not_found = 0;
};

// One keep-alive connection sending requests back to back until the deadline.
void drive(int port, Clock::time_point deadline, std::size_t max_requests, Worker& w) {
  static constexpr std::string_view kPing = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  static constexpr std::string_view kMiss = "GET /no/such/path HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Room for every possible sample up front, 2,000,000 times 4 bytes or 8 MB a connection, so that
  // no reallocation disturbs the run.
  w.latency_us.reserve(max_requests);
  int fd = connect_loopback(port);
  std::string buf;
  char tmp[16384];
  for (std::size_t i = 0; i < max_requests && Clock::now() < deadline; ++i) {
    if (fd < 0) {
      fd = connect_loopback(port);
      ++w.reconnects;
      if (fd < 0) {
        ++w.errors;
        continue;
      }
    }
    // Indexes 3, 7, 11 and so on ask for the missing path, so a quarter of the requests go to the
    // fallback.
    auto req = (i % 4 == 3) ? kMiss : kPing;
    auto t0 = Clock::now();
    // A short send counts as a failure. MSG_NOSIGNAL turns a connection closed by the server into
    // an error here instead of a SIGPIPE that would end the process.
    bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    buf.clear();
    // npos means that the end of the headers has not been seen; afterwards this is the full length
    // of the response, set once.
    std::size_t need = std::string::npos;
    bool close_after = false;
    while (ok) {
      auto head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos && need == std::string::npos) {
        auto cl = buf.find("Content-Length: ");
        // A match beyond the headers belongs to the body and counts as length 0. The 16 skips the
        // header's name, colon and space; with the headers ending at 100 and a length of 11, need
        // becomes 115. The server must spell the name exactly like this.
        std::size_t len = cl == std::string::npos || cl > head_end ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        need = head_end + 4 + len;
        // An absent header gives npos, the largest value, so the comparison is then false.
        close_after = buf.find("Connection: close") < head_end;
      }
      if (need != std::string::npos && buf.size() >= need) break;
      pollfd p{fd, POLLIN, 0};
      // Waits at most 5 seconds for more data, so a stalled server costs an error and cannot hold
      // the thread for good.
      if (::poll(&p, 1, 5000) <= 0) { ok = false; break; }
      auto n = ::recv(fd, tmp, sizeof tmp, 0);
      // Zero means that the server closed the connection before the response was complete.
      if (n <= 0) { ok = false; break; }
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    auto t1 = Clock::now();
    // What is left on the connection is unknown after a failure, so it is dropped and the next
    // pass opens another.
    if (!ok) {
      ++w.errors;
      ::close(fd);
      fd = -1;
      continue;
    }
    // The status code follows the nine characters of "HTTP/1.1 ".
    if (buf.compare(9, 3, "404") == 0) ++w.not_found;
    w.latency_us.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    if (close_after) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

// Stops one short of the end, so a name without a value is ignored and the default holds. Text
// that is no number reads as 0 and is then clamped: "--seconds x" gives 1, "--conns 999" gives
// 256.
long arg_value(int argc, char** argv, const char* name, long def, long lo, long hi) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::clamp(std::strtol(argv[i + 1], nullptr, 10), lo, hi);
  return def;
}

// Used both in the policy and in the header of the LAN request, so that the two agree.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::shared_ptr<const qyx::app::AccessPolicy> bench_policy() {
  auto p = std::make_shared<qyx::app::AccessPolicy>();
  p->token = qyx::core::TokenCheck(kToken);
  p->hosts = qyx::net::own_host_allow_list();
  return p;
}

// The routes are the same whichever guard is passed in, which leaves the guard as the only
// difference between two routers. The load test asks for /api/ping, the timing in process for
// /api/chats.
qyx::net::Router bench_router(qyx::net::Layer guard) {
  qyx::net::Router router;
  router.layer(std::move(guard))
      .get("/api/ping", [](qyx::net::Request&) { return qyx::net::Response::json(200, {{"ok", true}}); })
      .get("/api/chats", [](qyx::net::Request&) { return qyx::net::Response::json(200, {{"ok", true}}); })
      .fallback([](qyx::net::Request&) { return qyx::net::Response::text(404, "not found"); });
  return router;
}

struct Kind {
  // Borrowed: the router must outlive the Kind.
  const qyx::net::Router* router;
  const char* peer;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint64_t> ns;
};

// Per-request nanoseconds of `router.handle` for each kind, the kinds taken in turn so that the
// machine's noise falls on all alike.
void time_in_turn(std::vector<Kind>& kinds, std::size_t n) {
  for (auto& k : kinds) k.ns.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& k : kinds) {
      // handle takes the request by move, so each call needs a new one; it is built before the
      // clock starts.
      auto req = qyx::net::make_request("GET", "/api/chats");
      req.peer = qyx::net::PeerAddr{k.peer, 40000};
      for (const auto& [name, v] : k.headers) req.headers.add(name, v);
      auto t0 = Clock::now();
      auto res = k.router->handle(std::move(req));
      auto t1 = Clock::now();
      // A refused request would take another path through the router and its time would mean
      // nothing, so the run stops at once.
      if (res.status != 200) std::abort();
      k.ns.push_back(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
    }
  }
  for (auto& k : kinds) std::sort(k.ns.begin(), k.ns.end());
}

void report_guard_cost() {
  constexpr std::size_t n = 200'000;
  const auto plain = bench_router(qyx::app::network_guard);
  const auto access = bench_router(qyx::app::access_guard(bench_policy()));
  const std::vector<std::pair<std::string, std::string>> local = {{"Host", "127.0.0.1:47801"}};
  const std::vector<std::pair<std::string, std::string>> lan = {{"Host", "127.0.0.1:47801"}, {"X-QYX-Token", kToken}};
  // The order matters: the printed differences are taken against entry 0. The last entry comes
  // from an address outside loopback and carries the token, the other two send only Host.
  std::vector<Kind> kinds = {{&plain, "127.0.0.1", local, {}}, {&access, "127.0.0.1", local, {}}, {&access, "10.0.0.5", lan, {}}};
  time_in_turn(kinds, n / 10);  // warm-up
  time_in_turn(kinds, n);
  auto at = [&](std::size_t k, double p) { return static_cast<double>(kinds[k].ns[static_cast<std::size_t>(p * n)]); };
  std::printf("guard in process, %zu requests each, taken in turn (ns per request)\n", n);
  std::printf("  address guard only          p50 %6.0f  p99 %6.0f\n", at(0, 0.5), at(0, 0.99));
  std::printf("  + Host, loopback peer       p50 %6.0f  p99 %6.0f  (p99 %+.0f)\n", at(1, 0.5), at(1, 0.99), at(1, 0.99) - at(0, 0.99));
  std::printf("  + Host and token, LAN peer  p50 %6.0f  p99 %6.0f  (p99 %+.0f)\n", at(2, 0.5), at(2, 0.99), at(2, 0.99) - at(0, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = arg_value(argc, argv, "--seconds", 3, 1, 30);
  const long conns = arg_value(argc, argv, "--conns", 64, 1, 256);
  const std::size_t max_per_conn = 2'000'000;

  // Recognised only as the last argument.
  const bool plain_guard = argc > 1 && std::strcmp(argv[argc - 1], "--plain-guard") == 0;
  auto router = plain_guard ? bench_router(qyx::app::network_guard) : bench_router(qyx::app::access_guard(bench_policy()));
  // Port 0 lets the system choose a free port, which is read back once the server has started.
  auto server = qyx::net::Server::bind(std::make_shared<qyx::net::Router>(std::move(router)), "127.0.0.1", 0);
  if (!server) {
    std::fprintf(stderr, "bench_router: %s\n", server.error().c_str());
    return 1;
  }
  (*server)->start();
  const int port = (*server)->port();

  // Given its full size before any thread starts, because the threads hold references to the
  // elements and growth would move them.
  std::vector<Worker> workers(static_cast<std::size_t>(conns));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  for (auto& w : workers) threads.emplace_back(drive, port, deadline, max_per_conn, std::ref(w));
  for (auto& t : threads) t.join();
  // Taken after the joins and before the stop: it includes connecting and the answers that arrive
  // after the deadline, but not the shutdown.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (*server)->stop();

  std::vector<std::uint32_t> all;
  std::uint64_t errors = 0, reconnects = 0, not_found = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w.latency_us.begin(), w.latency_us.end());
    errors += w.errors;
    reconnects += w.reconnects;
    not_found += w.not_found;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) return 0;
    // The index is capped at the last sample, and microseconds become milliseconds. With 1,000
    // samples, p99 reads index 990.
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))] / 1000.0;
  };
  std::printf("bench_router: %ld keep-alive connections, %.2f s on loopback, %s\n", conns, elapsed,
              plain_guard ? "address guard only" : "guard of hosts and token");
  std::printf("  requests   %zu (%llu answered by the fallback), errors %llu, reconnects %llu\n", all.size(),
              static_cast<unsigned long long>(not_found), static_cast<unsigned long long>(errors),
              static_cast<unsigned long long>(reconnects));
  std::printf("  throughput %.0f requests/s\n", static_cast<double>(all.size()) / elapsed);
  std::printf("  latency    p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms\n", pct(0.50), pct(0.99), pct(0.999),
              all.empty() ? 0.0 : all.back() / 1000.0);
  report_guard_cost();
  return errors == 0 ? 0 : 1;
}
