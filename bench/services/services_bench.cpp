// The services supervisor's costs: GET /api/embedding/status's document in worker mode (it sums
// the model cache on every call) on a full cache (a ~470 MB tree of sparse files, so no disk is
// taken) and on a short one, against the page's 1 Hz poll; one pass whose three HTTP probes all
// time out; and one indexing step over 200 repositories against 200 `git rev-parse HEAD` runs in
// a shell loop.
//   services_bench
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "common/proc/process.hpp"
#include "embed/embed_worker.hpp"
#include "embed/model_cache.hpp"
#include "services/service_status.hpp"
#include "services/sg_index.hpp"
#include "services/supervisor.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace qyx;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The hub's layout of a model cache: blobs of the given sizes and the snapshot links to them.
void make_cache(const fs::path& dir, const std::vector<std::uint64_t>& sizes) {
  const fs::path repo = dir / "models--Xenova--paraphrase-multilingual-MiniLM-L12-v2";
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / "rev" / "onnx");
  fs::create_directories(repo / "refs");
  (void)core::write_atomic(repo / "refs" / "main", "rev");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path blob = repo / "blobs" / ("b" + std::to_string(i));
    (void)core::write_atomic(blob, "x");
    fs::resize_file(blob, sizes[i]);
    std::error_code ec;
    fs::create_symlink(blob, repo / "snapshots" / "rev" / ("f" + std::to_string(i)), ec);
  }
}

void embedding_status_row(const char* label, const fs::path& cache) {
  ::setenv(embed::kEmbedCacheEnv, cache.string().c_str(), 1);
  std::vector<double> ms;
  std::uint64_t bytes = 0;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto doc = embed::embed_worker_status();
    ms.push_back(ms_since(t0));
    bytes = doc.value("bytes", std::uint64_t{0});
  }
  auto p = bench::percentiles(ms);
  std::printf("embedding status, %s cache (%llu bytes): p50 %.3f ms, p95 %.3f ms (poll period 1000 ms)\n", label,
              static_cast<unsigned long long>(bytes), p.p50, p.p95);
}

}  // namespace

int main() {
  const fs::path scratch = bench::scratch_dir("services");
  ::setenv("QYX_HOME", (scratch / "home").string().c_str(), 1);
  ::unsetenv("QYX_EMBED_WORKER");
  ::unsetenv("QYX_EMBED_CHILD");

  // A full cache: the model's files at their real sizes (~470 MB), a few small ones beside them.
  make_cache(scratch / "full", {470'000'000 - 20'000'000, 17'000'000, 2'000'000, 700'000, 4'000, 600});
  make_cache(scratch / "short", {1'000'000, 4'000});
  embedding_status_row("full", scratch / "full");
  embedding_status_row("short", scratch / "short");

  // Three HTTP probes that all run out their 3 s at once, against 3 x 3 s one after another.
  {
    std::vector<std::unique_ptr<proc::Child>> stubs;
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
      proc::SpawnOptions o;
      o.argv = {"python3", std::string(testing::source_dir()) + "/tests/fixtures/health_stub.py", "sleep:10"};
      auto c = proc::Child::spawn(o);
      if (!c) return 1;
      (*c)->wait_output([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                        std::chrono::seconds(20));
      urls.push_back("http://127.0.0.1:" + std::to_string(std::stoi((*c)->out())));
      stubs.push_back(std::move(*c));
    }
    auto s = services::load_services_settings();
    s.sg_url = urls[0];
    s.zoekt_url = urls[1];
    s.searx_url = urls[2];
    s.git_daemon_port = static_cast<std::uint16_t>(testing::free_port());
    services::SupervisorTiming t;
    t.embed_up = [] { return true; };
    auto t0 = Clock::now();
    services::supervise_services_once(s, t);
    std::printf("pass with three probes timing out: %.0f ms (3 probes x 3000 ms limit)\n", ms_since(t0));
  }

  // 200 repositories: one indexing step (the baseline scan) against a shell loop of rev-parse.
  {
    const fs::path root = scratch / "repos";
    fs::create_directories(root);
    const std::string script = "cd '" + root.string() +
                               "' && for i in $(seq 1 200); do mkdir r$i && git -C r$i init -q && echo x > r$i/f && "
                               "git -C r$i add f && git -C r$i -c user.name=b -c user.email=b@b commit -qm x; done";
    testing::command_output(script + " >/dev/null 2>&1");
    auto s = services::load_services_settings();
    s.repos_root = root;
    auto t0 = Clock::now();
    services::update_sg_index_state(s);
    const double step = ms_since(t0);
    const auto st = services::indexer_status();
    t0 = Clock::now();
    testing::command_output("cd '" + root.string() + "' && for d in */; do git -C \"$d\" rev-parse HEAD; done >/dev/null");
    const double loop = ms_since(t0);
    std::printf("indexing step over %d repositories: %.0f ms; shell loop of 200 git rev-parse: %.0f ms\n",
                st.value("repos", 0), step, loop);
  }
  return 0;
}
