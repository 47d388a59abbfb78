// Jobs through the real hub and the real client: local_fs stat jobs dispatched to a qyx-client
// child with 1, 4 and 16 pollers (jobs/s, p50/p95 from dispatch to result); then 128 pollers
// idle (the client's threads and resident memory, heartbeats per second the hub sees).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/client_child.hpp"
#include "bench/support/loopback_hub.hpp"
#include "common/net/http_server.hpp"
#include "common/proc/process.hpp"
#include "hub/client_hub.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value because it sorts them. The index is p times the size, cut to a whole
// number and held to the last element: with 100 samples, 0.95 picks index 95, and 1.0 would give
// 100 and is held to 99. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Hub : qyx::bench::LoopbackHub {
  // Atomic because it is raised while requests are handled and read by the measuring thread in the
  // meantime.
  std::atomic<std::uint64_t> heartbeats{0};

  // The handler passed to the base only counts; it hands every request on through next, so the
  // hub's answers are unchanged.
  Hub()
      : LoopbackHub(512, [this](qyx::net::Request& req, qyx::net::Next next) {
          if (req.path == "/api/agent/heartbeat") ++heartbeats;
          return next(req);
        }) {}
  // Checks every 50 ms for up to a minute. The callers pass the poller count, so each poller is
  // expected to appear as a client entry of its own.
  bool wait_clients(std::size_t n) {
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      if (qyx::hub::list_clients(*state.clients).size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// Binding to port 0 makes the system choose a port, getsockname reads it back, and closing the
// socket releases it for the client.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::unique_ptr<qyx::proc::Child> start_client(const Hub& hub, std::size_t pollers, const qyx::bench::fs::path& dir) {
  return qyx::bench::start_bench_client(hub.base, pollers, dir, free_port());
}

// Reads one number from the process's status file. For a line such as "VmRSS:   51200 kB", stoull
// skips the blanks and stops at the unit, giving 51200. A missing file or key gives 0.
std::uint64_t proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
  return 0;
}

void stat_jobs(std::size_t pollers, const qyx::bench::fs::path& dir) {
  Hub hub;
  // Declared after the hub, so the child's handle is destroyed before the hub it talks to.
  auto client = start_client(hub, pollers, dir / ("c" + std::to_string(pollers)));
  if (!hub.wait_clients(pollers)) {
    std::fprintf(stderr, "%zu pollers did not register\n", pollers);
    return;
  }
  const json args = {{"action", "stat"}, {"path", dir.string()}};
  std::mutex mu;
  std::vector<double> lat;
  std::atomic<std::size_t> errors{0};
  const auto run_for = 4s;
  const auto begin = Clock::now();
  std::vector<std::jthread> senders;
  // One sender per poller, each waiting for its result before the next dispatch, so at most as
  // many jobs are open as there are pollers.
  for (std::size_t i = 0; i < pollers; ++i)
    senders.emplace_back([&] {
      std::vector<double> mine;
      // The limit is checked only between jobs; one already dispatched runs to its end.
      while (Clock::now() - begin < run_for) {
        const auto t0 = Clock::now();
        auto r = qyx::hub::hub_dispatch_job(*hub.state.clients, {"local_fs", args, 30});
        mine.push_back(ms(Clock::now() - t0));
        // A failed job keeps its latency sample and so also counts in the jobs per second.
        if (!r) ++errors;
      }
      // Each sender merges once, after its last job, so waiting for the lock is not part of any
      // sample.
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  // Destroying the jthreads joins them. This must come before the elapsed time is taken and before
  // lat is read without the lock.
  senders.clear();
  const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("local_fs stat, %3zu pollers: %7.0f jobs/s  p50 %6.2f ms  p95 %6.2f ms  (%zu jobs, %zu failed)\n", pollers,
              static_cast<double>(lat.size()) / secs, percentile(lat, 0.5), percentile(lat, 0.95), lat.size(),
              errors.load());
}

void idle_pollers(std::size_t pollers, const qyx::bench::fs::path& dir) {
  Hub hub;
  auto client = start_client(hub, pollers, dir / "idle");
  if (!hub.wait_clients(pollers)) {
    std::fprintf(stderr, "%zu pollers did not register\n", pollers);
    return;
  }
  // Keeps the time right after registration out of the measured window.
  std::this_thread::sleep_for(3s);
  const auto beats0 = hub.heartbeats.load();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Divides by the measured time, not the nominal ten seconds: 1280 heartbeats in 10 s are 128 per
  // second, or 1.00 per poller.
  const double rate = static_cast<double>(hub.heartbeats.load() - beats0) / secs;
  std::printf("%zu idle pollers: client threads %llu, client RSS %.1f MB, heartbeats %.1f/s at the hub (%.2f per id and s)\n",
              pollers, static_cast<unsigned long long>(proc_status(client->pid(), "Threads")),
              static_cast<double>(proc_status(client->pid(), "VmRSS")) / 1024.0, rate, rate / static_cast<double>(pollers));
}

}  // namespace

int main() {
  const auto dir = qyx::bench::scratch_dir("client_jobs");
  // Each call sets up its own hub and client, so the sizes do not share state. A size whose
  // pollers fail to register is reported and skipped, and the exit code stays 0.
  for (std::size_t n : {1u, 4u, 16u}) stat_jobs(n, dir);
  idle_pollers(128, dir);
  return 0;
}
