// discover_plugins plus plugins_to_json over 50 installed plugins (copied and linked, each with
// tools, an MCP server and a daemon), which the server runs per request and per round, and the
// plugin tool definitions of one model request over the same 50; then the
// tool list's round build of tool_list_bench, run beside it in the same run for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_tool_defs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void install_plugins(const fs::path& data, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = "plugin-" + std::to_string(i);
    json tools = json::array();
    for (int t = 0; t < 3; ++t)
      tools.push_back({{"name", "tool " + std::to_string(t)},
                       {"description", std::string(200, 'd')},
                       {"command", "/bin/sh"},
                       {"args", {"{{plugin}}/run.sh", "{{arg}}"}},
                       {"parameters", {{"type", "object"}, {"properties", {{"arg", {{"type", "string"}}}}}}}});
    const json m{{"id", id},
                 {"name", "Plugin " + std::to_string(i)},
                 {"version", "1.0." + std::to_string(i)},
                 {"description", std::string(120, 'x')},
                 {"prompt", std::string(400, 'p')},
                 {"tools", tools},
                 {"mcp", {{{"name", "srv"}, {"command", "srv"}, {"args", {"--stdio"}}}}},
                 {"daemon", {{"command", "/bin/sh"}, {"args", {"{{plugin}}/daemon.sh"}}, {"restart", true}}}};
    const fs::path own = data / "plugins" / id;
    if (i % 5 == 0) {  // every fifth is linked to a folder elsewhere
      const fs::path source = data / "sources" / id;
      (void)qyx::core::write_atomic(source / "plugin.json", m.dump(2));
      (void)qyx::core::write_atomic(own / ".source", source.string());
    } else {
      (void)qyx::core::write_atomic(own / "plugin.json", m.dump(2));
    }
  }
  (void)qyx::core::write_atomic(data / "plugins" / "active.json", "[\"plugin-1\", \"plugin-2\", \"plugin-3\"]");
}

void BM_DiscoverAndList50(benchmark::State& state) {
  const fs::path data = qyx::bench::scratch_dir("plugins");
  ::setenv("QYX_DATA_DIR", data.c_str(), 1);
  ::unsetenv("QYX_HOME");
  install_plugins(data, 50);
  std::size_t listed = 0;
  for (auto _ : state) {
    auto found = qyx::plugins::discover_plugins();
    json list = qyx::plugins::plugins_to_json();
    listed = found.size() + list.size();
    benchmark::DoNotOptimize(list);
  }
  if (listed != 100) state.SkipWithError("not every plugin was discovered");
}
BENCHMARK(BM_DiscoverAndList50)->Unit(benchmark::kMillisecond);

// One model request's plugin tool definitions with all 50 plugins active: every plugin.json is
// read and parsed again.
void BM_PluginToolDefs50(benchmark::State& state) {
  const fs::path data = qyx::bench::scratch_dir("plugins");
  ::setenv("QYX_DATA_DIR", data.c_str(), 1);
  ::unsetenv("QYX_HOME");
  install_plugins(data, 50);
  std::vector<std::string> active;
  for (int i = 0; i < 50; ++i) active.push_back("plugin-" + std::to_string(i));
  std::size_t offered = 0;
  for (auto _ : state) {
    std::vector<nlohmann::json> defs;
    qyx::plugins::plugin_local_tool_defs(defs, active);
    offered = defs.size();
    benchmark::DoNotOptimize(defs);
  }
  if (offered != 150) state.SkipWithError("not every plugin tool was offered");
}
BENCHMARK(BM_PluginToolDefs50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The round build beside it, for the same machine load.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = '\0';
  const fs::path sibling = fs::path(self).parent_path() / "tool_list_bench";
  if (!fs::exists(sibling)) return 0;
  const std::string cmd = "'" + sibling.string() + "' --benchmark_filter='BM_BuildToolList$'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
