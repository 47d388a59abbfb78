// The outward tools' costs: a plugin server tool whose child writes 100 MB to each of its two
// streams (time to answer, and the peak memory growth while the capped buffers take the
// output), and `tool_search` over the full catalogue plus 300 MCP tools (per call).
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/support/bench_support.hpp"
#include "plugins/model_catalog.hpp"
#include "common/core/env.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tools/catalog_tools.hpp"
#include "tools/tool_executor.hpp"

namespace {

using nlohmann::json;

void BM_PluginFloodBothStreams(benchmark::State& state) {
  const auto data = qyx::bench::scratch_dir("outward_tools");
  ::setenv("QYX_DATA_DIR", data.c_str(), 1);
  ::unsetenv("QYX_HOME");
  ::unsetenv("QYX_PLUGIN_ALLOWED_COMMANDS");
  // The folder name and the manifest's id are both "flood", and the call below names the tool as
  // plugin_flood__flood.
  const auto folder = data / "plugins" / "flood";
  std::filesystem::create_directories(folder);
  // The first head writes to stderr in the background while the second writes to stdout, so both
  // pipes fill at the same time and a reader that drained one before the other would block the
  // child. The final wait keeps the shell alive until the background writer has ended.
  const json manifest{{"id", "flood"},
                      {"tools",
                       {{{"name", "flood"},
                         {"command", "/bin/sh"},
                         {"args", {"-c", "head -c 100000000 /dev/zero >&2 & head -c 100000000 /dev/zero; wait"}}}}}};
  // The temporary stream closes here, so the manifest is complete before the first call.
  std::ofstream(folder / "plugin.json") << manifest.dump();

  auto hub = std::make_shared<qyx::testing::ScriptedHub>();
  qyx::tools::Executor exec;
  qyx::agent::ToolExecContext ctx;
  ctx.hub = hub;
  double growth = 0;
  std::size_t out_chars = 0;
  for (auto _ : state) {
    // A new measurement starts for each call, and growth keeps the largest of them.
    qyx::bench::PeakMemory peak;
    auto r = exec.dispatch_tool_call("plugin_flood__flood", "{}", ctx, {});
    growth = std::max(growth, peak.stop().sampled_growth_mb);
    // There are two layers to check: r may hold nothing, and what it holds may be an error. The
    // stdout field is read only when both are good.
    if (!r || !*r) state.SkipWithError("plugin call failed");
    else out_chars = (**r)["stdout"].get<std::string>().size();
  }
  state.counters["peak_growth_mb"] = growth;
  // The length that came back, to be set against the 100,000,000 bytes written to that stream.
  state.counters["stdout_chars"] = static_cast<double>(out_chars);
}
BENCHMARK(BM_PluginFloodBothStreams)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ToolSearchCatalogueAndMcp(benchmark::State& state) {
  json defs = qyx::plugins::assemble_model_tools();
  // Spread over six server prefixes with 50 tools each; number 7 becomes mcp_srv1__tool_7. This is
  // done before the timed loop, so only the search is measured.
  for (int i = 0; i < 300; ++i)
    defs.push_back({{"type", "function"},
                    {"function",
                     {{"name", "mcp_srv" + std::to_string(i % 6) + "__tool_" + std::to_string(i)},
                      {"description", "Draws or edits drawing entity number " + std::to_string(i) + " in the open model"},
                      {"parameters", {{"type", "object"}}}}}});
  std::size_t count = 0;
  for (auto _ : state) {
    auto r = qyx::tools::search_tool_defs(defs, "read file lines", 8);
    count = r["count"].get<std::size_t>();
    // Marks the result as used, so the compiler cannot discard the work that built it.
    benchmark::DoNotOptimize(r);
  }
  state.counters["defs"] = static_cast<double>(defs.size());
  state.counters["hits"] = static_cast<double>(count);
}
// No fixed count here: a call starts no process, so the library picks as many iterations as it
// needs for a steady figure.
BENCHMARK(BM_ToolSearchCatalogueAndMcp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
