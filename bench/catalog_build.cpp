// The tool catalogue on the request path: pack_of_tool over a million names (time per call and
// allocations, which must be none), the four built-in catalogues built once as every tool-list
// build does (time and allocations per build), and the wall time of `qyx-server --dump-tools`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "bench/support/count_new.hpp"
#include "catalog/tool_registry.hpp"
#include "common/proc/process.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace {

namespace catalog = qyx::catalog;
using qyx::llm::ToolDef;

// One iteration makes this many calls, so it is also the factor that turns iterations into calls
// in the counters below.
constexpr std::size_t kNames = 1'000'000;

// The catalogue's own names, MCP and plugin names and unknown ones, repeated to a million.
std::vector<std::string> name_pool() {
  const auto reg = catalog::tool_registry();
  std::vector<std::string> base;
  for (auto defs : {reg->core_tool_defs(), reg->pack_tool_defs(), reg->extended_tool_defs()})
    for (const auto& d : defs) base.emplace_back(catalog::tool_def_name(d));
  // Added by hand because the registry hands this definition out through plugin_manager_tool_def,
  // separately from the three lists above.
  base.emplace_back("plugin_manager");
  // Spreads forty names over five servers: i = 7 gives mcp_srv2__tool_7.
  for (int i = 0; i < 40; ++i) base.push_back("mcp_srv" + std::to_string(i % 5) + "__tool_" + std::to_string(i));
  for (int i = 0; i < 20; ++i) base.push_back("plugin_demo__run_" + std::to_string(i));
  for (int i = 0; i < 20; ++i) base.push_back("unknown_tool_" + std::to_string(i));
  return base;
}

void BM_PackOfTool(benchmark::State& state) {
  // Must outlive names, whose string views point into these strings; it is const, so they cannot
  // move.
  const auto base = name_pool();
  std::vector<std::string_view> names;
  names.reserve(kNames);
  for (std::size_t i = 0; i < kNames; ++i) names.push_back(base[i % base.size()]);
  std::size_t allocations = 0, code = 0;
  for (auto _ : state) {
    // Two counter readings right around the loop keep the benchmark library's own allocations out
    // of the sum.
    const std::size_t before = qyx::bench::new_calls();
    // The summed sizes, handed to DoNotOptimize after the loop, give the calls a result the
    // compiler has to produce.
    for (auto n : names) code += catalog::pack_of_tool(n).size();
    allocations += qyx::bench::new_calls() - before;
  }
  benchmark::DoNotOptimize(code);
  const double calls = static_cast<double>(state.iterations()) * kNames;
  // Rate plus invert yields seconds per call: a million calls in 0.02 s give 2e-8, which is 20 ns.
  state.counters["ns_per_call"] = benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / calls;
}

void BM_BuildCatalogues(benchmark::State& state) {
  const auto reg = catalog::tool_registry();
  std::size_t allocations = 0, tools = 0;
  for (auto _ : state) {
    const std::size_t before = qyx::bench::new_calls();
    auto list = reg->core_tool_defs();
    // Elements of an initializer list are const, so more is a copy and can be moved from; the
    // allocations of that copy fall inside the counted window.
    for (auto more : {reg->pack_tool_defs(), reg->extended_tool_defs()})
      list.insert(list.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    list.push_back(reg->plugin_manager_tool_def());
    tools = list.size();
    benchmark::DoNotOptimize(list);
    list.clear();
    allocations += qyx::bench::new_calls() - before;
  }
  state.counters["tools"] = static_cast<double>(tools);
  state.counters["allocs_per_build"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_DumpTools(benchmark::State& state) {
  // The home directory is set only in the child's environment; this process keeps its own.
  const auto home = qyx::bench::scratch_dir("catalog-dump") / "home";
  auto env = qyx::proc::current_environment();
  env["QYX_HOME"] = home.string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto child = qyx::proc::Child::spawn({.argv = {qyx::testing::server_bin(), "--dump-tools"}, .env = env});
    if (!child || (*child)->wait_for(std::chrono::seconds(60)) != 0) {
      // SkipWithError only marks the run as failed, so the function has to leave the loop itself.
      state.SkipWithError("qyx-server --dump-tools failed");
      return;
    }
    bytes = (*child)->out().size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_PackOfTool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildCatalogues)->Unit(benchmark::kMicrosecond);
// The count is fixed because each iteration starts a whole process.
BENCHMARK(BM_DumpTools)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
