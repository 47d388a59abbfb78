// Applying a staged 100 MB package (MB = 2^20 bytes; a ZIP of a 60 MB server and a 40 MB
// client): the re-check against the signed manifest, the hash, the unpack and the two copies,
// timed and with its peak memory growth (each executable is held whole once, by design),
// against sha256sum plus unzip of the same file in the same run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/support/bench_support.hpp"
#include "bench/update_release.hpp"
#include "common/core/digest.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "update/update_apply.hpp"
#include "update/update_check.hpp"
#include "update/update_state.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_ApplyStaged(benchmark::State& state) {
  const fs::path scratch = qyx::bench::scratch_dir("update-apply");
  qyx::testing::ScopedEnvs env;
  env.set("QYX_HOME", (scratch / "h").string());
  env.unset("QYX_DIAG_LOG");
  qyx::bench::ReleaseFiles rel(scratch);
  env.set("QYX_PORTAL_URL", rel.base());
  fs::create_directories(scratch / "src");
  qyx::bench::write_random_file(scratch / "src/qyx-server", 60, 1);
  qyx::bench::write_random_file(scratch / "src/qyx-client", 40, 2);
  const fs::path pkg = scratch / "pkg.zip";
  if (std::system(("cd '" + (scratch / "src").string() + "' && zip -q -0 '" + pkg.string() + "' qyx-server qyx-client").c_str()) != 0)
    state.SkipWithError("zip failed");
  fs::remove_all(scratch / "src");
  const double peer_s = qyx::bench::shell_seconds("sha256sum '" + pkg.string() + "' >/dev/null && unzip -q -o '" +
                                                  pkg.string() + "' -d '" + (scratch / "unzipped").string() + "'");
  fs::remove_all(scratch / "unzipped");
  rel.publish("/download/pkg.zip", pkg, "0.3.61", *qyx::core::sha256_file_hex(pkg));

  const fs::path app = scratch / "app";
  double seconds = 0;
  qyx::bench::PeakMemory::Figures peak;
  for (auto _ : state) {
    state.PauseTiming();
    qyx::update::clear_update_status_for_tests();
    fs::remove_all(scratch / "h");
    fs::remove_all(app);
    fs::create_directories(app);
    (void)qyx::core::write_atomic(app / "qyx-server", "old server", 0755);
    (void)qyx::core::write_atomic(app / "qyx-client", "old client", 0755);
    if (qyx::update::check_and_stage_update().value("status", "") != "ready_to_install") state.SkipWithError("not staged");
    state.ResumeTiming();
    qyx::bench::PeakMemory mem;
    const auto t0 = Clock::now();
    const auto view = qyx::update::apply_update(app / "qyx-server");
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    peak = mem.stop();
    if (view.value("status", "") != "applied") state.SkipWithError(view.dump().c_str());
  }
  fs::remove_all(app);
  fs::remove_all(scratch / "h");
  fs::remove(pkg);
  state.counters["apply_s"] = seconds;
  state.counters["peak_growth_MB"] = std::max(peak.hwm_growth_mb, peak.sampled_growth_mb);
  state.counters["sha256sum_plus_unzip_s"] = peer_s;
}
BENCHMARK(BM_ApplyStaged)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
