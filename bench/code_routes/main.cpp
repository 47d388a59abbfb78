// Figures of the code index and embeddings routes through the server's own router on
// loopback: a forced /api/aoci/build of a generated tree of 10,000 files (the index takes its
// first 5,000) against the direct build of the same tree, GET /api/ping p95 while two builds
// run, and /v1/embeddings with 2048 short texts against one direct embed_via_worker call
// (fixture model, real worker).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "bench/support/bench_support.hpp"
#include "common/net/http_server.hpp"
#include "embed/embed_client.hpp"
#include "embed/model_cache.hpp"
#include "embed/model_hub.hpp"
#include "embed/onnx_session.hpp"
#include "index-core/index_build.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/model_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qyx;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// 40 folders of 250 Python files, each importing its neighbour and defining a few symbols.
void generate_tree(const fs::path& root) {
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 250; ++f) {
      const std::string mod = "m" + std::to_string(f);
      std::string text = "from pkg" + std::to_string(d) + " import m" + std::to_string((f + 1) % 250) + "\n\n";
      for (int s = 0; s < 4; ++s)
        text += "def " + mod + "_f" + std::to_string(s) + "(x):\n    return x + " + std::to_string(s) + "\n\n";
      text += "class C" + std::to_string(f) + ":\n    pass\n";
      testing::write_text(root / ("pkg" + std::to_string(d)) / (mod + ".py"), text);
    }
}

testing::HttpReply post(int port, const std::string& path, const json& body) {
  return testing::http_request(port, "POST", path, body.dump(), {"Content-Type: application/json"});
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path scratch = bench::scratch_dir("code_routes");
  ::setenv("QYX_DATA_DIR", (scratch / "data").c_str(), 1);
  ::setenv("QYX_HOME", (scratch / "home").c_str(), 1);
  ::setenv("QYX_DIAG_LOG", "/dev/null", 1);
  // The library beside the programs (benchmarks are built into a folder of their own).
  const std::string lib = (fs::path(testing::server_bin()).parent_path() / embed::kOnnxRuntimeLibName).string();
  ::setenv(embed::kOnnxRuntimeLibEnv, lib.c_str(), 0);
  const fs::path tree = scratch / "tree";
  generate_tree(tree);

  api::AppState state;
  auto srv = net::Server::bind(app::build_api_router(state), "127.0.0.1", 0);
  if (!srv) {
    std::fprintf(stderr, "bind: %s\n", srv.error().c_str());
    return 1;
  }
  (*srv)->start();
  const int port = (*srv)->port();

  // Index build: direct, then through the route, both forced (every file parsed).
  (void)index::build_index(tree, {.force = true});  // warm the page cache
  std::vector<double> direct, routed;
  for (int i = 0; i < 4; ++i) {
    // Alternating which goes first, so that neither always finds the other's leftovers.
    std::expected<json, std::string> r;
    testing::HttpReply h;
    auto direct_run = [&] {
      auto t0 = Clock::now();
      r = index::build_index(tree, {.force = true});
      direct.push_back(ms_since(t0));
    };
    auto routed_run = [&] {
      auto t0 = Clock::now();
      h = post(port, "/api/aoci/build", {{"project", tree.string()}, {"force", true}});
      routed.push_back(ms_since(t0));
    };
    if (i % 2) {
      routed_run();
      direct_run();
    } else {
      direct_run();
      routed_run();
    }
    if (!r || h.status != 200) std::fprintf(stderr, "build failed: %d %s\n", h.status, h.body.substr(0, 200).c_str());
  }
  const auto d = bench::percentiles(direct), rt = bench::percentiles(routed);
  std::printf("aoci build, tree of 10000 files (5000 indexed), forced: direct p50 %.0f ms | /api/aoci/build p50 %.0f ms (4 runs each)\n", d.p50,
              rt.p50);

  // Ping while two builds run.
  std::vector<double> idle_ping, busy_ping;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    (void)testing::http_request(port, "GET", "/api/ping");
    idle_ping.push_back(ms_since(t0));
  }
  std::atomic<int> running{2};
  std::vector<std::jthread> builders;
  for (int b = 0; b < 2; ++b)
    builders.emplace_back([&] {
      (void)post(port, "/api/aoci/build", {{"project", tree.string()}, {"force", true}});
      --running;
    });
  while (running > 0) {
    auto t0 = Clock::now();
    (void)testing::http_request(port, "GET", "/api/ping");
    busy_ping.push_back(ms_since(t0));
  }
  builders.clear();
  const auto ip = bench::percentiles(idle_ping), bp = bench::percentiles(busy_ping);
  std::printf("GET /api/ping: idle p50 %.2f p95 %.2f ms | during two builds p50 %.2f p95 %.2f ms (%zu pings)\n", ip.p50,
              ip.p95, bp.p50, bp.p95, busy_ping.size());

  // Embeddings: 2048 short texts through the route and one direct call, the real worker.
  testing::ModelHub hub(testing::embed_fixture_dir("plain"));
  ::setenv(embed::kEmbedCacheEnv, (scratch / "cache").c_str(), 1);
  ::setenv(embed::kEmbedHubEnv, hub.base_url().c_str(), 1);
  ::unsetenv("QYX_EMBED_WORKER");
  ::unsetenv("QYX_EMBED_CHILD");
  embed::embed_worker_state().program = testing::server_bin();
  std::vector<std::string> texts;
  for (int i = 0; i < 2048; ++i) texts.push_back("short text number " + std::to_string(i));
  if (auto warm = embed::embed_via_worker({"warm up"}); !warm) {
    std::fprintf(stderr, "worker: %s\n", warm.error().c_str());
    return 1;
  }
  std::vector<double> direct_e, routed_e;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    (void)embed::embed_via_worker(texts);
    direct_e.push_back(ms_since(t0));
    t0 = Clock::now();
    auto h = post(port, "/v1/embeddings", {{"input", texts}});
    routed_e.push_back(ms_since(t0));
    if (h.status != 200) std::fprintf(stderr, "embeddings: %d %s\n", h.status, h.body.substr(0, 200).c_str());
  }
  const auto de = bench::percentiles(direct_e), re = bench::percentiles(routed_e);
  std::printf("2048 texts: embed_via_worker p50 %.1f ms | /v1/embeddings p50 %.1f ms (5 runs each)\n", de.p50, re.p50);
  embed::end_embed_worker();
  return 0;
}
