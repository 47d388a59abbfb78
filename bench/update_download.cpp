// The update check's download and staging over loopback: a 100 MB and a 300 MB package (MB =
// 2^20 bytes) fetched, hashed and staged through check_and_stage_update: the time, the peak
// memory growth (the package must stream to disk, never be held whole), and the SHA-256
// throughput of core::sha256_file_hex against the sha256sum program on the same file.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/support/bench_support.hpp"
#include "bench/update_release.hpp"
#include "common/core/digest.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "update/update_check.hpp"
#include "update/update_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_CheckAndStage(benchmark::State& state) {
  const auto mb = static_cast<std::size_t>(state.range(0));
  const fs::path scratch = qyx::bench::scratch_dir("update-download");
  qyx::testing::ScopedEnvs env;
  env.set("QYX_HOME", (scratch / "h").string());
  env.unset("QYX_DIAG_LOG");
  qyx::bench::ReleaseFiles rel(scratch);
  env.set("QYX_PORTAL_URL", rel.base());
  const fs::path pkg = scratch / "pkg.bin";
  qyx::bench::write_random_file(pkg, mb, 61);
  const double sum_s = qyx::bench::shell_seconds("sha256sum '" + pkg.string() + "' >/dev/null");
  const auto h0 = Clock::now();
  const std::string sha = *qyx::core::sha256_file_hex(pkg);
  const double own_s = std::chrono::duration<double>(Clock::now() - h0).count();
  rel.publish("/download/pkg.bin", pkg, "0.3.61", sha);

  double seconds = 0;
  qyx::bench::PeakMemory::Figures peak;
  for (auto _ : state) {
    qyx::update::clear_update_status_for_tests();
    fs::remove_all(scratch / "h/updates");
    qyx::bench::PeakMemory mem;
    const auto t0 = Clock::now();
    const auto view = qyx::update::check_and_stage_update();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    peak = mem.stop();
    if (view.value("status", "") != "ready_to_install") state.SkipWithError(view.dump().c_str());
  }
  fs::remove_all(scratch / "h/updates");
  fs::remove(pkg);
  state.counters["stage_s"] = seconds;
  state.counters["stage_MB_per_s"] = static_cast<double>(mb) / seconds;
  state.counters["peak_growth_MB"] = std::max(peak.hwm_growth_mb, peak.sampled_growth_mb);
  state.counters["sha256_file_hex_MB_per_s"] = static_cast<double>(mb) / own_s;
  state.counters["sha256sum_MB_per_s"] = static_cast<double>(mb) / sum_s;
}
BENCHMARK(BM_CheckAndStage)->Arg(100)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
