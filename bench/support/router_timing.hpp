// Times GET requests through a router in process: one request per benchmark iteration, its
// p50 and p95 in milliseconds as counters; a status other than 200 fails the run.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "common/net/http_server.hpp"

namespace qyx::bench {

inline void time_gets(benchmark::State& state, net::Router& router, const std::string& path) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = router.handle(net::make_request("GET", path));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError(("GET " + path + " answered " + std::to_string(r.status)).c_str());
    benchmark::DoNotOptimize(r);
  }
  if (ms.empty()) return;
  const auto p = percentiles(std::move(ms));
  state.counters["p50_ms"] = p.p50;
  state.counters["p95_ms"] = p.p95;
}

}  // namespace qyx::bench
