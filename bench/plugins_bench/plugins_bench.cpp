// discover_plugins plus plugins_to_json over 50 installed plugins (copied and linked, each with
// tools, an MCP server and a daemon), which the server runs per request and per round, and the
// plugin tool definitions of one model request over the same 50; the complete catalogue with 50
// active plugins of 20 tools beside its built-in half alone; the peak memory of installing a
// 100 MB zip from loopback; one stdio MCP spawn, handshake and call on node beside a bare
// `node -e 0`; then the tool list's round build of tool_list_bench, run beside it in the same
// run for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "catalog/model_tools.hpp"
#include "common/proc/process.hpp"
#include "plugins/mcp_stdio.hpp"
#include "plugins/model_catalog.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "plugins/plugin_tool_defs.hpp"
#include "tests/fixtures/build_paths.hpp"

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

void install_wide_plugins(const fs::path& data) {
  std::vector<std::string> active;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "wide-" + std::to_string(i);
    json tools = json::array();
    for (int t = 0; t < 20; ++t)
      tools.push_back({{"name", "tool " + std::to_string(t)}, {"description", std::string(200, 'd')}, {"command", "x"}});
    (void)qyx::core::write_atomic(data / "plugins" / id / "plugin.json", json{{"id", id}, {"tools", tools}}.dump(2));
    active.push_back(id);
  }
  (void)qyx::plugins::save_active_plugins(active);
}

// The complete catalogue with 50 active plugins of 20 tools each (1000 plugin tools).
void BM_AssembleModelTools50x20(benchmark::State& state) {
  const fs::path data = qyx::bench::scratch_dir("plugins-wide");
  ::setenv("QYX_DATA_DIR", data.c_str(), 1);
  ::unsetenv("QYX_HOME");
  install_wide_plugins(data);
  const std::size_t builtin = qyx::catalog::builtin_model_tools().size();
  std::size_t got = 0;
  for (auto _ : state) {
    json defs = qyx::plugins::assemble_model_tools();
    got = defs.size();
    benchmark::DoNotOptimize(defs);
  }
  if (got != builtin + 1000) state.SkipWithError("not every plugin tool is in the catalogue");
}
BENCHMARK(BM_AssembleModelTools50x20)->Unit(benchmark::kMillisecond);

// The built-in half alone, the peer of the one above.
void BM_BuiltinModelTools(benchmark::State& state) {
  for (auto _ : state) {
    json defs = qyx::catalog::builtin_model_tools();
    benchmark::DoNotOptimize(defs);
  }
}
BENCHMARK(BM_BuiltinModelTools)->Unit(benchmark::kMillisecond);

// A loopback server holding one 100 MB zip in memory: its manifest, and 100 MB of random bytes
// stored under a name that climbs out, which the install reads, digests and skips.
constexpr const char* kBigZipServer = R"PY(
import http.server, io, json, os, zipfile
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
    z.writestr("plugin.json", json.dumps({"id": "big"}))
    z.writestr("../pad.bin", os.urandom(100 * 1024 * 1024))
body = buf.getvalue()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

void BM_InstallZip100MB(benchmark::State& state) {
  const fs::path data = qyx::bench::scratch_dir("plugins-zip");
  ::setenv("QYX_DATA_DIR", data.c_str(), 1);
  ::unsetenv("QYX_HOME");
  qyx::proc::SpawnOptions o;
  o.argv = {"python3", "-c", kBigZipServer};
  auto server = qyx::proc::Child::spawn(o);
  if (!server) return state.SkipWithError("python3 did not start");
  (*server)->wait_output([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                         std::chrono::seconds(60));
  const std::string url = "http://127.0.0.1:" + std::to_string(std::atoi((*server)->out().c_str())) + "/big.zip";
  double growth = 0;
  for (auto _ : state) {
    qyx::bench::PeakMemory peak;
    // The bench measures the download and unpacking: it installs as a user who consented.
    auto r = qyx::plugins::install_plugin_from_url(url, "", "", false, nullptr, {false, true});
    growth = std::max(growth, peak.stop().sampled_growth_mb);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  (*server)->kill_tree();
  state.counters["peak_growth_mb"] = growth;
}
BENCHMARK(BM_InstallZip100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

fs::path everything_server() {
  return fs::path(qyx::testing::server_bin()).parent_path().parent_path() /
         "npm/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// One request's whole life on a stdio MCP server: spawn, handshake, tools/call, end.
void BM_McpSpawnHandshakeCall(benchmark::State& state) {
  const qyx::plugins::ServerCfg cfg{"everything", "node", {everything_server().string(), "stdio"}, {}};
  for (auto _ : state) {
    auto s = qyx::plugins::mcp_stdio_spawn(cfg);
    if (!s) return state.SkipWithError(s.error().c_str());
    auto init = qyx::plugins::mcp_stdio_initialize(*s);
    auto r = init ? qyx::plugins::mcp_stdio_request(*s, 3, "tools/call", json{{"arguments", {{"message", "hi"}}}, {"name", "echo"}})
                  : std::expected<json, std::string>(std::unexpected(init.error()));
    qyx::plugins::wait_child_exit(*s);
    if (!r) return state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_McpSpawnHandshakeCall)->Unit(benchmark::kMillisecond)->Iterations(10);

// The peer: node starting and ending with nothing to do.
void BM_NodeStartAlone(benchmark::State& state) {
  for (auto _ : state)
    if (auto failed = qyx::bench::run_bare_node()) return state.SkipWithError(failed->c_str());
}
BENCHMARK(BM_NodeStartAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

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
