// qyx-client from its start to the web view's first finished page load, on a virtual display:
// warm with a current server already answering, and with the server spawned beside the client
// and its readiness awaited. Median and worst over the runs, in milliseconds.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "tests/fixtures/virtual_screen.hpp"
#include "client/tests/app/client_run.hpp"
#include "common/platform/listeners.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qyx::client::testing::ClientRun;

using Xvfb = qyx::testing::VirtualScreen;

void kill_listener(int port) {
  for (auto inode : qyx::platform::listening_socket_inodes(static_cast<std::uint16_t>(port)))
    if (auto pid = qyx::platform::socket_owner(inode)) qyx::platform::kill_process(*pid);
}

void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}

// One client start: spawn until "page loaded"; the client is ended afterwards.
bool timed_start(const Xvfb& x, ClientRun& c, double& ms) {
  c.env.erase("QYX_NO_AUTOSTART");
  c.env["DISPLAY"] = x.display();
  c.env["QYX_LOG"] = "debug";
  const auto t0 = Clock::now();
  if (!c.start()) return false;
  const bool loaded = c.wait_log("DEBUG page loaded ", 60s);
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::kill(c.child->pid(), SIGTERM);
  (void)c.wait_exit(20s);
  return loaded;
}

void BM_StartWarmServer(benchmark::State& state) {
  Xvfb x({.size = "1600x1000"});
  if (x.display().empty()) return state.SkipWithError("no Xvfb");
  qyx::testing::TempDir server_root;
  const int port = qyx::testing::free_port();
  auto server = qyx::testing::ServerProcess::start(qyx::testing::isolated_env(server_root.path(), port), {},
                                                   qyx::testing::server_bin());
  if (!server || !server->wait_ready(30s)) return state.SkipWithError("server did not start");
  std::vector<double> ms;
  for (auto _ : state) {
    ClientRun c;
    c.env["QYX_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(port);
    double t = 0;
    if (!timed_start(x, c, t)) return state.SkipWithError(("no page load: " + c.log()).c_str());
    ms.push_back(t);
  }
  report(state, ms);
  ::kill(server->child().pid(), SIGTERM);
  (void)server->wait_exit(20s);
}

void BM_StartSpawningServer(benchmark::State& state) {
  Xvfb x({.size = "1600x1000"});
  if (x.display().empty()) return state.SkipWithError("no Xvfb");
  std::vector<double> ms;
  for (auto _ : state) {
    ClientRun c;
    qyx::client::testing::install_program(qyx::testing::server_bin(), c.bin_dir() / "qyx-server");
    const int port = qyx::testing::free_port();
    c.env["QYX_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(port);
    double t = 0;
    const bool ok = timed_start(x, c, t);
    kill_listener(port);  // the started server outlives the client by design
    if (!ok) return state.SkipWithError(("no page load: " + c.log()).c_str());
    ms.push_back(t);
  }
  report(state, ms);
}

BENCHMARK(BM_StartWarmServer)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartSpawningServer)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
