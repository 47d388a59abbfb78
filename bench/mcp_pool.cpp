// The MCP host's stdio pool under load: a catalogue refresh of 10 scripted stdio servers, each
// slow to start, while one long tool call holds the pool (how many listings end "timeout", and
// how long the refresh takes), and the latency of a call on a pooled server against a cold one
// (a fresh process and its handshake each time). The listing limit is scaled down from 75 s to
// 15 s and the long call to 10 s so one run stays short; the proportions are those of the
// system's limits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/core/strings.hpp"
#include "mcp/child_registry.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_host.hpp"
#include "mcp/mcp_session.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qyx::client::mcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

ServerCfg scripted(const std::string& name, const std::string& mode, const std::string& delay = "1") {
  ServerCfg c;
  c.name = name;
  c.command = "python3";
  c.args = {(fs::path(qyx::testing::source_dir()) / "tests/fixtures/mcp_stdio_peer.py").string()};
  c.env = {{"MODE", mode}, {"DELAY", delay}};
  return c;
}

void BM_RefreshBehindALongCall(benchmark::State& state) {
  qyx::testing::TempDir tmp;
  qyx::testing::ScopedEnvs env;
  env.set("QYX_CLIENT_DATA_DIR", (tmp / "data").string());
  std::vector<ServerCfg> servers;
  for (int i = 0; i < 10; ++i) servers.push_back(scripted("slow-" + std::to_string(i), "slow_start"));
  ServerCfg long_one = scripted("long", "ok");
  const fs::path log = tmp / "long.log";
  long_one.env["LOG"] = log.string();
  servers.push_back(long_one);
  (void)save_mcp_servers(servers);
  set_listing_limit(std::chrono::seconds(15));
  double timeouts = 0, refresh_s = 0, long_s = 0;
  for (auto _ : state) {
    invalidate_mcp_catalog();
    // The long call first takes the pool; the refresh's listings queue behind it.
    std::thread call([&] {
      const auto t0 = Clock::now();
      (void)mcp_call_tool("long", "sleep", {{"secs", 10}});
      long_s = std::chrono::duration<double>(Clock::now() - t0).count();
    });
    // The server logs each message it gets: once the call is there, the pool is held.
    while (!qyx::core::contains(fs::exists(log) ? qyx::testing::read_text(log) : "", "\"sleep\""))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t0 = Clock::now();
    json cat = get_mcp_catalog();
    while (catalog_refreshing() || cat.contains("loading")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!catalog_refreshing()) cat = get_mcp_catalog();
    }
    refresh_s = std::chrono::duration<double>(Clock::now() - t0).count();
    call.join();
    timeouts = 0;
    for (const auto& e : cat["servers"])
      if (e["error"] == "timeout") ++timeouts;
    kill_all_children();
  }
  set_listing_limit(std::chrono::milliseconds(75'000));
  state.counters["listings_timeout"] = timeouts;
  state.counters["refresh_s"] = refresh_s;
  state.counters["long_call_s"] = long_s;
}
BENCHMARK(BM_RefreshBehindALongCall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PooledCall(benchmark::State& state) {
  const ServerCfg cfg = scripted("pooled", "ok");
  const json params = {{"arguments", {{"x", 1}}}, {"name", "t"}};
  // A pooled process a previous run's cleanup ended fails once and is replaced.
  for (int i = 0; i < 3 && !stdio_exchange(cfg, "tools/call", params, {}); ++i) {
  }
  for (auto _ : state) {
    auto r = stdio_exchange(cfg, "tools/call", params, {});
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
  kill_all_children();
}
BENCHMARK(BM_PooledCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ColdCall(benchmark::State& state) {
  const json params = {{"arguments", {{"x", 1}}}, {"name", "t"}};
  static int n = 0;  // across the runs of this benchmark, so no name is reused
  for (auto _ : state) {
    // A name of its own each time: a new process, its handshake, then the call.
    auto r = stdio_exchange(scripted("cold-" + std::to_string(n++), "ok"), "tools/call", params, {});
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
  kill_all_children();
}
BENCHMARK(BM_ColdCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
