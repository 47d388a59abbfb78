// The local API on the UI port: listing a 20,000-entry folder (p50, p95), previewing a 1 GB
// file (time, peak memory growth), an exec whose command prints 1 GB (time to the answer, peak
// memory growth), the glob over a tree with a 100,000-file node_modules, and GET / (p95) while
// 16 long execs and 16 large listings run over HTTP.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "common/net/http_client.hpp"
#include "common/net/http_server.hpp"
#include "ui_server/glob_diff.hpp"
#include "ui_server/local_api.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace qyx;

// Encodes a path for use in a query string, where a space or an ampersand would otherwise break
// the target.
inline std::string q(std::string_view v) { return net::percent_encode(v); }

// Every benchmark but the glob one goes through this one router. It is built on first use and
// never changed afterwards, so the server's threads can share it.
const net::Router& api() {
  static net::Router router = [] {
    net::Router r;
    r.get("/", [](net::Request&) { return net::Response::text(200, "page"); });
    client::ui_server::mount_local_api_routes(r, {.ui_port = 47800});
    return r;
  }();
  return router;
}

// Runs a request through the router inside the process, with no socket, so the figures leave out
// HTTP transport. With no connection to take a peer from, a loopback address is filled in by hand.
net::Response call(const std::string& method, const std::string& target, std::string body = {}) {
  auto req = net::make_request(method, target, std::move(body));
  req.headers.set("Content-Type", "application/json");
  req.peer = net::PeerAddr{"127.0.0.1", 1};
  return api().handle(std::move(req));
}

// Creates or truncates the file and leaves one byte in it; the temporary stream closes it at the
// end of the statement.
void touch(const fs::path& p) { std::ofstream(p).put('x'); }

// The first caller pays for creating the 20,000 files. Concurrent first callers wait until the
// folder is complete.
const fs::path& wide_folder() {
  static fs::path dir = [] {
    fs::path d = bench::scratch_dir("local_api") / "wide";
    fs::create_directories(d);
    for (int i = 0; i < 20'000; ++i) touch(d / ("File_" + std::to_string(i) + ".txt"));
    return d;
  }();
  return dir;
}

// Sorts the caller's samples in place. With 40 of them p50 is element 20 and p95 element 38, the
// second largest. At least one sample is required, since size() - 1 wraps around on an empty
// vector.
void percentiles(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

void BM_List20000(benchmark::State& state) {
  // Building the target also builds the folder, so both stay outside the timed loop.
  const std::string target = "/api/local/fs?path=" + q(wide_folder().string());
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = call("GET", target);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError("listing failed");
  }
  percentiles(state, ms);
}

void BM_Preview1GB(benchmark::State& state) {
  const fs::path f = bench::scratch_dir("local_api") / "huge.txt";
  // resize_file needs an existing file. Growing it fills the rest with zero bytes, and on file
  // systems with sparse files takes almost no disk space.
  touch(f);
  fs::resize_file(f, 1ull << 30);
  bench::PeakMemory::Figures peak;
  for (auto _ : state) {
    // A new meter for each iteration, stopped before the status check; the counter below shows the
    // last iteration's figures.
    bench::PeakMemory mem;
    auto r = call("GET", "/api/local/preview?path=" + q(f.string()));
    peak = mem.stop();
    if (r.status != 200) state.SkipWithError("preview failed");
  }
  // Takes the larger of the two measurements, so a peak that only one of them caught still shows.
  state.counters["peak_growth_MB"] = std::max(peak.hwm_growth_mb, peak.sampled_growth_mb);
}

void BM_Exec1GBOutput(benchmark::State& state) {
  // tr turns the zero bytes into letters, so the output is plain text and nothing is read from
  // disk.
  const std::string body = json{{"cmd", "head -c 1000000000 /dev/zero | tr '\\0' a"}}.dump();
  bench::PeakMemory::Figures peak;
  for (auto _ : state) {
    bench::PeakMemory mem;
    auto r = call("POST", "/api/local/exec", body);
    peak = mem.stop();
    // A reply without the flag counts as not truncated and fails the run.
    if (json::parse(r.body).value("stdout_truncated", false) != true) state.SkipWithError("no truncation");
  }
  state.counters["peak_growth_MB"] = std::max(peak.hwm_growth_mb, peak.sampled_growth_mb);
}

void BM_GlobNodeModules(benchmark::State& state) {
  // 100 packages of 1,000 files make the 100,000 under node_modules, next to 100 files in src. The
  // tree is built once, before the timed loop.
  static fs::path root = [] {
    fs::path r = bench::scratch_dir("local_api") / "tree";
    for (int d = 0; d < 100; ++d) {
      fs::path sub = r / "node_modules" / ("pkg" + std::to_string(d));
      fs::create_directories(sub);
      for (int i = 0; i < 1000; ++i) touch(sub / ("m" + std::to_string(i) + ".js"));
    }
    fs::create_directories(r / "src");
    for (int i = 0; i < 100; ++i) touch(r / "src" / ("f" + std::to_string(i) + ".js"));
    return r;
  }();
  for (auto _ : state) {
    auto r = client::ui_server::glob_files(root, "**/*.js");
    if (!r.contains("entries")) {
      state.SkipWithError("glob not built yet");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_PageWhileBusy(benchmark::State& state) {
  // The router is a static object, so the shared pointer gets a deleter that does nothing; the
  // default one would try to delete it.
  auto router = std::shared_ptr<const net::Router>(&api(), [](const net::Router*) {});
  auto server = net::Server::bind(router, "127.0.0.1", 0);
  if (!server) {
    state.SkipWithError("bind failed");
    return;
  }
  (*server)->start();
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  net::HttpClient http;
  net::Headers json_type;
  json_type.set("Content-Type", "application/json");
  std::vector<double> ms;
  for (auto _ : state) {
    // Declared inside the loop so that the threads are joined at the end of each pass, before the
    // server stops and while the client and strings they use by reference still exist. The pass
    // therefore lasts as long as the load, and the page's latency is in the counters, not in the
    // benchmark's own time.
    std::vector<std::jthread> load;
    for (int i = 0; i < 16; ++i) {
      load.emplace_back([&] { (void)http.post(base + "/api/local/exec", R"({"cmd":"sleep 2"})", json_type); });
      load.emplace_back([&] {
        // Each thread sets its own deadline and repeats the listing until then; the last one may
        // run past it.
        for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;)
          (void)http.get(base + "/api/local/fs?path=" + q(wide_folder().string()));
      });
    }
    // Gives the load time to get going. Sampling then ends about 1.6 s after the start, while the
    // two-second commands are still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto until = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < until;) {
      auto t0 = Clock::now();
      auto r = http.get(base + "/");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r || r->status != 200) state.SkipWithError("page failed");
      // The pause keeps the probe from adding much load itself and limits a pass to 75 samples.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  (*server)->stop();
  percentiles(state, ms);
}

}  // namespace

// The fixed count decides which samples the percentiles pick.
BENCHMARK(BM_List20000)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_Preview1GB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Exec1GBOutput)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GlobNodeModules)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PageWhileBusy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
