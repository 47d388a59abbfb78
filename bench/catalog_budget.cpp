// The schema budget: fit_tool_schemas on the 62 offered core tools (compacted) plus 100 MCP and 20
// plugin tools at three budgets, each run timed alone (median and p95 over the repetitions, the
// full-list measurements it took), and count_json_tokens on the compacted core list with 1 and
// 8 threads (characters per second). Report lines of the fit go to standard error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/compact_tool_schema.hpp"
#include "catalog/fit_tool_schemas.hpp"
#include "catalog/tool_registry.hpp"

namespace {

using nlohmann::json;
using qyx::llm::ToolDef;
namespace catalog = qyx::catalog;

std::vector<ToolDef> offered_core() {
  auto defs = catalog::tool_registry()->core_tool_defs();
  catalog::sort_tool_defs_by_name(defs);
  std::erase_if(defs, [](const ToolDef& d) { return !catalog::is_offered_tool(d); });
  for (auto& d : defs) catalog::compact_tool_schema(d, {});
  return defs;
}

ToolDef synthetic(const std::string& name, int props) {
  json properties = json::object();
  for (int i = 0; i < props; ++i)
    properties["arg" + std::to_string(i)] = {{"type", i % 2 ? "integer" : "string"}};
  ToolDef d = catalog::tool_def_with_props(
      name, "[MCP srv] Tool " + name + ": reads, lists or changes entities of the server by id and filter.", properties,
      {"arg0"});
  catalog::compact_tool_schema(d, {});
  return d;
}

// The build's order: the catalogue sorted, then plugin tools behind it.
std::vector<ToolDef> full_list() {
  auto defs = offered_core();
  for (int s = 0; s < 4; ++s)
    for (int t = 0; t < 25; ++t) defs.push_back(synthetic("mcp_srv" + std::to_string(s) + "__tool_" + std::to_string(t), 3));
  catalog::sort_tool_defs_by_name(defs);
  for (int p = 0; p < 20; ++p) defs.push_back(synthetic("plugin_p" + std::to_string(p) + "__run", 2));
  return defs;
}

double p95(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s[std::min(s.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(s.size() - 1) + 0.5))];
}

void BM_FitToolSchemas(benchmark::State& state) {
  const std::string budget = std::to_string(state.range(0));
  ::setenv("QYX_SCHEMA_BUDGET_TOKENS", budget.c_str(), 1);
  ::unsetenv("QYX_MCP_SCHEMA_MAX");
  const auto input = full_list();
  std::size_t tools = 0, measures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto defs = input;
    state.ResumeTiming();
    catalog::fit_tool_schemas(defs);
    tools = defs.size();
    // One before any change, one after the regrouping (62 - 30 ungrouped gone, 24 MCP tools
    // kept), one per removal, one for the report line.
    const std::size_t grouped = 30 + 3 + 20 + 24;
    measures = 3 + (grouped - tools);
  }
  state.counters["tools_in"] = static_cast<double>(input.size());
  state.counters["tokens_in"] = static_cast<double>(catalog::count_json_tokens(input).second);
  state.counters["tools_out"] = static_cast<double>(tools);
  state.counters["measures"] = static_cast<double>(measures);
}

void BM_CountJsonTokens(benchmark::State& state) {
  static const auto list = offered_core();
  std::uint64_t chars = 0, tokens = 0;
  for (auto _ : state) {
    auto [c, t] = catalog::count_json_tokens(list);
    chars = c;
    tokens = t;
  }
  state.counters["chars/s"] = benchmark::Counter(static_cast<double>(chars * state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    state.counters["list_chars"] = static_cast<double>(chars);
    state.counters["list_tokens"] = static_cast<double>(tokens);
  }
}

}  // namespace

BENCHMARK(BM_FitToolSchemas)
    ->Arg(12000)
    ->Arg(6000)
    ->Arg(3000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CountJsonTokens)->Threads(1)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
