// One index watchdog pass over 100 chats on distinct projects, one of them of about 10,000
// files (QYX_BENCH_BIG_FILES), every index missing: the pass time, and the p50/p95/p99 of
// GET /api/ping on the server's own router while the pass runs, against the same with the
// watchdog idle.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "base/settings.hpp"
#include "bench/support/bench_support.hpp"
#include "common/net/http_server.hpp"
#include "common/rt/blocking_pool.hpp"
#include "hub/client_registry.hpp"
#include "runner/generation_registry.hpp"
#include "services/index_watchdog.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = qyx::bench::fs;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Spreads the files over folders of 100, creating each folder at its first file: file 250 becomes
// pkg2/mod250.py, in the folder made at i = 200.
void make_project(const fs::path& dir, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path f = dir / ("pkg" + std::to_string(i / 100)) / ("mod" + std::to_string(i) + ".py");
    if (i % 100 == 0) fs::create_directories(f.parent_path());
    qyx::testing::write_text(f, "import os\n\ndef f" + std::to_string(i) + "(x):\n    return os.path.join(x, '" +
                                    std::to_string(i) + "')\n\nclass C" + std::to_string(i) + ":\n    pass\n");
  }
}

// GET /api/ping until `done`, at least `min_calls` times.
std::vector<double> pings(int port, const std::atomic<bool>& done, std::size_t min_calls) {
  std::vector<double> lat;
  // Both conditions must be met to stop: done has to be set and min_calls samples taken. If done
  // comes early, the remaining calls still run and are part of the result.
  while (!done.load() || lat.size() < min_calls) {
    const auto t = Clock::now();
    auto r = qyx::testing::http_request(port, "GET", "/api/ping");
    // A bad status is only reported; its time stays among the samples.
    if (r.status != 200) std::fprintf(stderr, "ping answered %d\n", r.status);
    lat.push_back(ms(Clock::now() - t));
  }
  return lat;
}

void report(const char* what, const std::vector<double>& lat) {
  const auto p = qyx::bench::percentiles(lat);
  std::printf("%-40s p50 %8.2f ms  p95 %8.2f ms  p99 %8.2f ms  (%zu calls)\n", what, p.p50, p.p95, p.p99, lat.size());
}

}  // namespace

int main() {
  const fs::path root = qyx::bench::scratch_dir("watchdog");
  ::setenv("QYX_HOME", (root / "h").c_str(), 1);
  ::unsetenv("QYX_DATA_DIR");
  ::unsetenv("QYX_INDEX_NETWORK");
  const char* big_env = std::getenv("QYX_BENCH_BIG_FILES");
  // atoi turns text that is not a number into 0.
  const int big_files = big_env ? std::atoi(big_env) : 10000;

  auto store = qyx::store::open_chat_store(qyx::base::resolve_data_dir());
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().c_str());
    return 1;
  }
  for (int p = 0; p < 100; ++p) {
    const fs::path dir = root / "projects" / ("p" + std::to_string(p));
    // Only project 0 is large. With the default size the tree holds 10,000 + 99 * 5 = 10,495
    // files.
    make_project(dir, p == 0 ? big_files : 5);
    if (!qyx::store::create_chat(**store, "c" + std::to_string(p), dir.string())) return 1;
  }

  qyx::api::AppState state{*store, std::make_shared<qyx::hub::ClientRegistry>(),
                           std::make_shared<qyx::runner::GenerationRegistry>()};
  auto srv = qyx::net::Server::bind(qyx::app::build_api_router(state), "127.0.0.1", 0);
  if (!srv) return 1;
  (*srv)->start();
  const int port = (*srv)->port();

  // Starts as true, so the idle run stops after exactly 1000 calls.
  std::atomic<bool> done{true};
  report("GET /api/ping, watchdog idle", pings(port, done, 1000));

  // Must be cleared before the pinger starts, or it could stop after its 50 calls while the pass
  // is still running.
  done = false;
  std::vector<double> busy;
  std::jthread pinger([&] { busy = pings(port, done, 50); });
  const auto t0 = Clock::now();
  // The lambda borrows store by reference, which holds because main waits for the task before
  // going on.
  auto task = qyx::rt::spawn_blocking([&](std::stop_token st) { return qyx::services::index_watchdog_pass(**store, {}, st); });
  std::optional<std::expected<qyx::services::WatchdogCounts, std::string>> out;
  task.wait(out);
  // Measured from before the task was queued, so any wait for a pool thread is included.
  const double pass_ms = ms(Clock::now() - t0);
  done = true;
  // The pinger thread writes busy, so it may be read only after this join.
  pinger.join();
  // Two failures are told apart by type but handled alike: no result at all, or a result that
  // carries an error.
  if (!out || !*out) {
    std::fprintf(stderr, "the pass failed\n");
    return 1;
  }
  std::printf("pass over 100 projects (one of %d files): %.0f ms, checked=%llu rebuilt=%llu errors=%llu\n", big_files,
              pass_ms, static_cast<unsigned long long>((*out)->checked), static_cast<unsigned long long>((*out)->rebuilt),
              static_cast<unsigned long long>((*out)->errors));
  report("GET /api/ping, during the pass", busy);
  // Pushes out the buffered report first, so the output of uptime, written by another process,
  // comes after it.
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
