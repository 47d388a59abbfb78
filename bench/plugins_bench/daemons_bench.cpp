// The daemon supervision over 20 live /bin/sh daemons: one check when none has ended, and the
// longest hold of the daemon table's lock while one daemon that ignores SIGTERM is stopped.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "plugins/daemons.hpp"
#include "plugins/plugin_services.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// `count` plugins whose daemons run script(i), all started.
std::vector<qyx::plugins::InstalledPlugin> start_daemons(const char* scratch, int count,
                                                         const std::function<std::string(int)>& script) {
  const fs::path data = qyx::bench::scratch_dir(scratch);
  ::setenv("QYX_DATA_DIR", data.c_str(), 1);
  ::unsetenv("QYX_HOME");
  std::vector<qyx::plugins::InstalledPlugin> out;
  for (int i = 0; i < count; ++i) {
    const std::string id = "daemon-" + std::to_string(i);
    const fs::path dir = data / "plugins" / id;
    // The command runs run.sh through a placeholder that is written to the manifest unexpanded.
    const json m{{"id", id},
                 {"name", id},
                 {"daemon", {{"command", "/bin/sh"}, {"args", {"{{plugin}}/run.sh"}}, {"restart", true}}}};
    (void)qyx::core::write_atomic(dir / "plugin.json", m.dump());
    (void)qyx::core::write_atomic(dir / "run.sh", script(i) + "\n");
    // The manifest is read back from disk instead of being built in memory, so the daemon starts
    // from what the loader makes of the file.
    auto mf = qyx::plugins::load_plugin_manifest(dir);
    // Any failure returns an empty list, which is why the callers compare the size with 20 before
    // they measure.
    if (!mf || !qyx::plugins::plugin_daemon_start(*mf, dir)) return {};
    out.push_back({*mf, dir});
  }
  return out;
}

void stop_all(const std::vector<qyx::plugins::InstalledPlugin>& ps) {
  for (const auto& p : ps) qyx::plugins::plugin_daemon_stop(p.manifest.id);
}

void BM_SupervisorPass20Live(benchmark::State& state) {
  // exec replaces the shell with sleep, so each daemon is one process. The 600 seconds are there
  // to outlast the passes.
  const auto ps = start_daemons("daemons-pass", 20, [](int) { return std::string("exec sleep 600"); });
  if (ps.size() != 20) {
    state.SkipWithError("daemons did not start");
    return;
  }
  // One supervisor state serves all passes, so whatever a pass records in it is there for the
  // next.
  qyx::plugins::SupervisorState sup;
  const qyx::plugins::SupervisorTiming timing;
  for (auto _ : state) qyx::plugins::supervise_pass(sup, timing);
  std::size_t live = 0;
  {
    // The table is read under its lock, and the block releases the lock before stop_all starts.
    auto lk = qyx::plugins::lock_plugin_daemons();
    live = qyx::plugins::plugin_daemons().size();
  }
  // Had a daemon left the table, some pass would have met a different case from the one measured,
  // so the figure is rejected.
  if (live != 20) state.SkipWithError("a daemon ended during the passes");
  stop_all(ps);
}
BENCHMARK(BM_SupervisorPass20Live)->Unit(benchmark::kMillisecond);

void BM_LockHoldWhileStopping(benchmark::State& state) {
  const auto ps = start_daemons("daemons-hold", 20, [](int i) {
    // Daemon 19 keeps its shell instead of using exec, because the trap belongs to the shell; with
    // TERM ignored and an endless loop, the signal does not end it.
    return std::string(i == 19 ? "trap '' TERM; while :; do sleep 0.2; done" : "exec sleep 600");
  });
  if (ps.size() != 20) {
    state.SkipWithError("daemons did not start");
    return;
  }
  // Without this pause the signal could arrive before the trap and end the shell at once, which is
  // not the case to be measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the trap is set
  double longest_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<long long> longest_ns{0};
    // The watcher takes and drops the lock over and over; the time one attempt needs is how long
    // somebody else kept it, plus the small cost of locking.
    std::thread watcher([&] {
      while (!done) {
        const auto t0 = Clock::now();
        { auto lk = qyx::plugins::lock_plugin_daemons(); }
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        // Only the watcher writes this value, so a plain compare and store loses no update.
        if (ns > longest_ns) longest_ns = ns;
        // The pause leaves the lock free between attempts. A hold that begins during it is seen up
        // to about 200 microseconds short, so 5 ms may read as 4.8 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // Gives the watcher time to be running before the stop begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    qyx::plugins::plugin_daemon_stop("daemon-19");
    // Set once the stop has returned. The watcher finishes the attempt it is in, and the join
    // makes sure its last value is stored before it is read.
    done = true;
    watcher.join();
    longest_ms = static_cast<double>(longest_ns) / 1e6;
  }
  state.counters["longest_lock_hold_ms"] = longest_ms;
  stop_all(ps);
}
// Stopping daemon-19 uses it up, so a second iteration would find nothing left to stop and
// overwrite the figure.
BENCHMARK(BM_LockHoldWhileStopping)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
