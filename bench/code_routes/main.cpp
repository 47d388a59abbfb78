// Figures of the code index and embeddings routes through the server's own router on
// loopback: a forced /api/aoci/build of a generated tree of 10,000 files (the index takes its
// first 5,000) against the direct build of the same tree, GET /api/ping p95 while two builds
// run, and /v1/embeddings with 2048 short texts against one direct embed_via_worker call
// (fixture model, real worker); and a warm symbol lookup through POST /api/code/search of the
// real server binary on a generated tree of 15,000 files, beside `readtags` (a fresh process a
// lookup) on universal-ctags' tags of the same tree and the in-process lookup: min and median of
// 5 pairs, with the machine's load.
//   code_routes [build] [lookup]   (both when not given)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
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
#include "index-core/symbol_lookup.hpp"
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

// Packages of 100 Python modules; each imports the one before it and defines a class and three
// functions (WidgetN names no other symbol as a substring below 10*N).
void generate_flat_tree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("pkg" + std::to_string(i / 100));
    fs::create_directories(dir);
    std::ofstream out(dir / ("m" + std::to_string(i) + ".py"), std::ios::binary);
    if (i > 0) out << "import pkg" << (i - 1) / 100 << ".m" << i - 1 << "\n";
    out << "\nclass Widget" << i << ":\n    pass\n";
    for (int f = 0; f < 3; ++f) out << "\ndef step_" << i << "_" << f << "(x):\n    return x\n";
  }
}

// The one-minute load average of the machine.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

// Runs `argv` (searched on PATH) in `cwd` as a fresh process and gives its standard output, or
// nothing when it could not start or failed.
std::optional<std::string> run_program(const std::vector<std::string>& argv, const fs::path& cwd) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

struct MinMedian {
  double min = 0, median = 0;
};
MinMedian min_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? MinMedian{} : MinMedian{v.front(), v[v.size() / 2]};
}

// A warm symbol lookup through the real server's code-search route against readtags.
int lookup_figures(const fs::path& scratch) {
  constexpr int kFiles = 15000;
  const std::string symbol = "Widget7777";
  const fs::path tree = scratch / "tree15k";
  const fs::path tags = scratch / "tags15k";
  ::setenv("QYX_INDEX_MAX_FILES", "20000", 1);
  generate_flat_tree(tree, kFiles);
  auto t0 = Clock::now();
  auto built = index::build_index(tree, {});
  if (!built) {
    std::fprintf(stderr, "build: %s\n", built.error().c_str());
    return 1;
  }
  std::printf("lookup tree: %d files, index built in %.0f ms\n", kFiles, ms_since(t0));
  t0 = Clock::now();
  if (!run_program({"ctags", "-R", "--languages=Python", "-f", tags.string(), "."}, tree)) {
    std::fprintf(stderr, "ctags failed\n");
    return 1;
  }
  std::printf("ctags -R: %.0f ms\n", ms_since(t0));

  const fs::path run = scratch / "server";
  const int port = testing::free_port();
  auto env = testing::isolated_env(run, port);
  env["QYX_INDEX_MAX_FILES"] = "20000";
  env["QYX_DIAG_LOG"] = "/dev/null";
  auto server = testing::ServerProcess::start(env, {}, testing::server_bin());
  if (!server || !testing::poll_until([&] { return testing::http_request(port, "GET", "/api/ping").status == 200; },
                                      std::chrono::seconds(60))) {
    std::fprintf(stderr, "the server did not answer /api/ping\n");
    return 1;
  }
  const json ask{{"project", tree.string()}, {"query", "symbol:" + symbol}, {"limit", 20}};
  auto routed_once = [&](double& ms) {
    const auto t = Clock::now();
    const auto h = post(port, "/api/code/search", ask);
    ms = ms_since(t);
    const json r = json::parse(h.body, nullptr, false);
    return h.status == 200 && r.is_object() && r.value("count", 0) == 1 ? std::optional<json>(r) : std::nullopt;
  };
  auto readtags_once = [&](double& ms) {
    const auto t = Clock::now();
    auto out = run_program({"readtags", "-t", tags.string(), symbol}, tree);
    ms = ms_since(t);
    return out && out->starts_with(symbol + "\t");
  };
  double ms = 0;
  for (int i = 0; i < 3; ++i) (void)routed_once(ms);  // the server's first reads of the index
  const auto first = routed_once(ms);
  if (!first) {
    std::fprintf(stderr, "route: no single hit for %s\n", symbol.c_str());
    return 1;
  }
  std::vector<double> routed, peer, direct;
  const double load_before = load_average();
  for (int i = 0; i < 5; ++i) {
    double r = 0, p = 0;
    // Alternating which goes first, so neither always runs on the other's warmed caches.
    const bool ok = i % 2 ? (readtags_once(p) && routed_once(r)) : (routed_once(r) && readtags_once(p));
    if (!ok) {
      std::fprintf(stderr, "lookup pair %d failed\n", i);
      return 1;
    }
    routed.push_back(r);
    peer.push_back(p);
  }
  const double load_after = load_average();
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    (void)index::lookup_symbols_detail(tree.string(), symbol, 20);
    direct.push_back(ms_since(t));
  }
  const auto r = min_median(routed), p = min_median(peer), d = min_median(direct);
  std::printf("warm symbol lookup, %d files (%s): POST /api/code/search min %.2f median %.2f ms | readtags min %.2f "
              "median %.2f ms | ratio (median) %.1fx | in-process lookup_symbols_detail min %.2f median %.2f ms | "
              "load %.2f..%.2f (%ld cores)\n",
              kFiles, symbol.c_str(), r.min, r.median, p.min, p.median, r.median / p.median, d.min, d.median,
              load_before, load_after, ::sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string_view> asked(argv + 1, argv + argc);
  auto wants = [&](std::string_view part) { return asked.empty() || std::ranges::find(asked, part) != asked.end(); };
  const fs::path scratch = bench::scratch_dir("code_routes");
  if (wants("lookup"))
    if (int rc = lookup_figures(scratch); rc != 0) return rc;
  if (!wants("build")) return 0;
  ::unsetenv("QYX_INDEX_MAX_FILES");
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
