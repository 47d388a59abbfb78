// Texts per second of the in-process embedding (the model runtime's embed, as
// embed_texts_local runs it) at 1, 32 and 2048 short texts, on the test fixture and on an
// encoder of the real model's width and depth (random weights, cut vocabulary); the same
// batches through onnxruntime-node under node as the bound (ours should need at most 1.2x its
// time per call); the tokenizer's texts per second; and the cold start to the first vector
// from a full cache. Then the worker on each model: the per-call cost of embed_via_worker
// (p50/p95) against embed_texts_local on the same texts, a call of more texts than one request
// holds (5,000 on the fixture, 2,500 on the encoder) split into requests against one in-process
// call, and a worker's cold start to its first vector.
//   embed_bench [--worker-only]   (--worker-only: the worker rows alone, for both models)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <map>
#include <optional>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "common/proc/process.hpp"
#include "embed/embed_client.hpp"
#include "embed/model_cache.hpp"
#include "embed/model_hub.hpp"
#include "embed/model_runtime.hpp"
#include "embed/onnx_session.hpp"
#include "embed/unigram_tokenizer.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace fs = std::filesystem;
using namespace qyx;
using Clock = std::chrono::steady_clock;

namespace {

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

bool run(const std::vector<std::string>& argv, std::string* out = nullptr,
         std::optional<std::map<std::string, std::string>> env = std::nullopt) {
  proc::SpawnOptions o;
  o.argv = argv;
  o.env = std::move(env);
  auto c = proc::Child::spawn(o);
  if (!c) return false;
  auto code = (*c)->wait_for(std::chrono::minutes(20));
  if (out) *out = (*c)->out();
  if (!code || *code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[1].c_str(), (*c)->err().c_str());
  return code && *code == 0;
}

// A cache in the hub's layout whose snapshot links to the generated files.
fs::path make_cache(const fs::path& files, const fs::path& cache) {
  fs::path repo = embed::model_repo_dir(cache);
  fs::create_directories(repo / "snapshots" / "bench" / "onnx");
  (void)core::write_atomic(repo / "refs" / "main", "bench", 0644);
  std::error_code ec;
  fs::create_symlink(files / "onnx" / "model.onnx", repo / "snapshots" / "bench" / "onnx" / "model.onnx", ec);
  fs::create_symlink(files / "tokenizer.json", repo / "snapshots" / "bench" / "tokenizer.json", ec);
  return cache;
}

std::vector<std::string> short_texts(std::size_t n) {
  const char* words[] = {"the", "model", "turns", "short", "texts", "into", "vectors", "мир", "код", "index",
                         "chat", "recall", "search", "file", "line", "query"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t;
    for (std::size_t w = 0; w < 6 + i % 5; ++w) t += std::string(w ? " " : "") + words[(i * 7 + w * 3) % 16];
    out.push_back(t);
  }
  return out;
}

// Median milliseconds of one call, repeated for about `budget`.
template <class F>
double median_ms(F&& f, std::chrono::milliseconds budget) {
  f();  // warm
  std::vector<double> t;
  auto until = Clock::now() + budget;
  do {
    auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  } while (Clock::now() < until && t.size() < 50);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Points this process (and the workers it starts) at a full cache of the model's files.
void use_model(const std::string& name, const fs::path& files, const fs::path& scratch) {
  fs::path cache = make_cache(files, scratch / ("cache-" + name));
  ::setenv(embed::kEmbedCacheEnv, cache.c_str(), 1);
  ::setenv(embed::kEmbedHubEnv, "http://127.0.0.1:9", 1);  // a full cache needs no hub
}

void bench_model(const std::string& name, const fs::path& files, const fs::path& scratch) {
  use_model(name, files, scratch);

  auto t0 = Clock::now();
  embed::ModelRuntime rt;
  auto first = rt.embed({"warm start"});
  double cold = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!first) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), first.error().c_str());
    return;
  }
  std::printf("%-8s cold start to first vector: %.1f ms (dim %zu)\n", name.c_str(), cold, first->front().size());

  auto tok = embed::UnigramTokenizer::from_json(*core::read_file(files / "tokenizer.json"));
  nlohmann::json ids = nlohmann::json::object();
  std::vector<std::size_t> sizes{1, 32, 2048};
  std::vector<double> ours;
  for (auto n : sizes) {
    auto texts = short_texts(n);
    nlohmann::json rows = nlohmann::json::array();
    for (auto& t : texts) rows.push_back(tok->encode(t, embed::kEmbedMaxTokens));
    ids[std::to_string(n)] = rows;
    auto budget = std::chrono::milliseconds(n >= 2048 ? 1 : 2000);
    ours.push_back(median_ms([&] { (void)rt.embed(texts); }, budget));
  }
  fs::path ids_file = scratch / (name + "-ids.json");
  (void)core::write_atomic(ids_file, ids.dump(), 0644);
  std::string out;
  // onnxruntime-node as the build folder holds it (beside the programs' folder).
  auto env = proc::current_environment();
  env["NODE_PATH"] = (fs::path(testing::server_bin()).parent_path().parent_path() / "npm" / "onnxruntime" / "node_modules").string();
  bool node_ok = run({"node", std::string(testing::source_dir()) + "/bench/embed_bench/node_bound.js",
                      (files / "onnx" / "model.onnx").string(), ids_file.string()},
                     &out, env);
  auto bound = node_ok ? nlohmann::json::parse(out, nullptr, false) : nlohmann::json();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    double node_ms = bound.is_object() ? bound.value(std::to_string(sizes[i]), 0.0) : 0.0;
    std::printf("%-8s %5zu texts: %9.2f ms/call %10.1f texts/s | node %9.2f ms/call | ratio %.2f\n", name.c_str(),
                sizes[i], ours[i], sizes[i] / ours[i] * 1000.0, node_ms, node_ms > 0 ? ours[i] / node_ms : 0.0);
  }

  auto texts = short_texts(20000);
  auto tt0 = Clock::now();
  std::size_t total = 0;
  for (auto& t : texts) total += tok->encode(t, embed::kEmbedMaxTokens).size();
  double secs = std::chrono::duration<double>(Clock::now() - tt0).count();
  std::printf("%-8s tokenizer: %.0f texts/s (%zu ids)\n", name.c_str(), texts.size() / secs, total);
}

// p50 and p95 milliseconds of `n` calls after one warm call.
template <class F>
std::pair<double, double> p50_p95(F&& f, int n) {
  f();
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 95 / 100)]};
}

// Run after use_model: the cache variable names the model's full cache, which the worker
// inherits. `calls` timed calls per row; `many` texts in the split call.
void bench_worker(const std::string& name, int calls, std::size_t many_texts) {
  ::unsetenv("QYX_EMBED_WORKER");
  ::unsetenv("QYX_EMBED_CHILD");
  ::setenv("QYX_DIAG_LOG", "/dev/null", 1);
  embed::embed_worker_state().program = testing::server_bin();
  auto t0 = Clock::now();
  auto first = embed::embed_via_worker({"cold start"});
  double cold = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!first) {
    std::fprintf(stderr, "worker %s: %s\n", name.c_str(), first.error().c_str());
    return;
  }
  std::printf("worker %-8s cold start to first vector: %.1f ms\n", name.c_str(), cold);
  // In process as embed_texts_local runs it, on a runtime of this model's own (the process's
  // runtime keeps the first model it loaded).
  embed::ModelRuntime rt;
  for (std::size_t n : {1, 32}) {
    auto texts = short_texts(n);
    auto [wp50, wp95] = p50_p95([&] { (void)embed::embed_via_worker(texts); }, calls);
    auto [lp50, lp95] = p50_p95([&] { (void)rt.embed(texts); }, calls);
    std::printf("worker %-8s %5zu texts: worker p50 %.2f p95 %.2f ms | in process p50 %.2f p95 %.2f ms | overhead p50 %.2f ms (%d calls)\n",
                name.c_str(), n, wp50, wp95, lp50, lp95, wp50 - lp50, calls);
  }
  auto many = short_texts(many_texts);
  auto t1 = Clock::now();
  auto split_r = embed::embed_via_worker(many);
  double split = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  auto t2 = Clock::now();
  (void)rt.embed(many);
  double local = std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
  std::printf("worker %-8s %5zu texts: split into requests %.1f ms%s | one in-process call %.1f ms | ratio %.2f\n",
              name.c_str(), many_texts, split, split_r ? "" : " (failed)", local, split / local);
  // The next model's worker starts afresh; the heartbeat task runs on for it.
  auto& st = embed::embed_worker_state();
  {
    std::lock_guard lk(st.info_mu);
    st.info.reset();
  }
  std::unique_ptr<proc::Child> old;
  std::lock_guard lk(st.process_mu);
  old = std::move(st.process);
}

}  // namespace

int main(int argc, char** argv) {
  const bool worker_only = argc > 1 && std::string(argv[1]) == "--worker-only";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path scratch = bench::scratch_dir("embed_bench");
  // The library beside the programs (benchmarks are built into a folder of their own).
  std::string lib = (fs::path(testing::server_bin()).parent_path() / embed::kOnnxRuntimeLibName).string();
  ::setenv(embed::kOnnxRuntimeLibEnv, lib.c_str(), 0);
  std::string src = testing::source_dir();
  fs::path fixture = scratch / "fixture", encoder = scratch / "encoder";
  if (!run({python(), "-I", src + "/tests/fixtures/embed_fixture.py", fixture.string(), "plain"})) return 1;
  if (!run({python(), "-I", src + "/bench/embed_bench/make_encoder.py", encoder.string()})) return 1;
  if (!worker_only) bench_model("fixture", fixture, scratch);
  use_model("fixture", fixture, scratch);
  bench_worker("fixture", 100, 5000);
  if (!worker_only) bench_model("encoder", encoder, scratch);
  use_model("encoder", encoder, scratch);
  bench_worker("encoder", 15, 2500);
  embed::end_embed_worker();
  return 0;
}
