// The client's process runner: the time from spawn to the result of `true` (p50, p95 over
// 1,000 runs), a 100 MB standard-output stream read through the caps (throughput, peak memory
// growth), and the worst-case decode of 200 KB of bytes that are not UTF-8 (every candidate
// decoded and scored).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "bridge/console_decode.hpp"
#include "bridge/process_runner.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qyx::client::bridge::run_process;

void BM_RunTrue(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = run_process({.kind = "bash", .command = "true"});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.value("ok", false) != true) state.SkipWithError("run failed");
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

void BM_Stream100MB(benchmark::State& state) {
  constexpr double kBytes = 100.0 * 1000 * 1000;
  qyx::bench::PeakMemory::Figures peak;
  for (auto _ : state) {
    qyx::bench::PeakMemory mem;
    auto r = run_process({.kind = "cmd", .command = "head -c 100000000 /dev/zero | tr '\\0' a"});
    peak = mem.stop();
    if (r.value("stdout_truncated", false) != true) state.SkipWithError("no truncation");
  }
  state.counters["MB_per_s"] = benchmark::Counter(kBytes / 1e6 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["peak_growth_MB"] = std::max(peak.hwm_growth_mb, peak.sampled_growth_mb);
}

void BM_DecodeWorstCase(benchmark::State& state) {
  // Cyrillic-range bytes with a stray invalid lead now and then: no BOM, not UTF-8, few NULs.
  std::mt19937 rng(7);
  std::string bytes(200'000, '\0');
  for (auto& b : bytes) b = static_cast<char>(0x80 + rng() % 0x80);
  for (auto _ : state) {
    auto d = qyx::client::bridge::decode_console_output(bytes, 1251);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}

BENCHMARK(BM_RunTrue)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream100MB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
