// The client's code tools on a 4,000-chunk project: local_semantic's first search (every chunk
// embedded) and a repeated one (only the query), with the hashing embedding and with a loopback
// /v1/embeddings endpoint (calls and cache file size per search), a search after another process
// replaced the cache file, beside the bare
// read_chunk_shards of the same store; and local_lsp's definition latency on a warm
// typescript-language-server session beside a minimal python3 LSP client's (lsp_client.py)
// against the same server and request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.hpp"
#include "codetools/code_tools.hpp"
#include "codetools/lsp_session.hpp"
#include "common/core/fs.hpp"
#include "index-core/chunk_reading.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/embeddings_endpoint.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates the parent folders first, since an ofstream does not make them; binary mode keeps the
// bytes as given.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// 400 files of 10 chunks, each some 300 characters of words from a small vocabulary.
const fs::path& project() {
  // Built once per process, on the first call, so all the semantic benchmarks share one store and
  // the one cache file beside it.
  static const fs::path root = [] {
    const fs::path r = qyx::bench::scratch_dir("code_tools") / "proj";
    static const char* words[] = {"parse", "token", "index", "layer", "vector", "cache", "query", "shard",
                                  "write", "read", "embed", "score", "chunk", "file", "line", "rank"};
    json files = json::object();
    // A fixed seed gives the same texts on every run, so figures of different runs compare.
    std::uint64_t seed = 7;
    for (int f = 0; f < 400; ++f) {
      json chunks = json::array();
      for (int c = 0; c < 10; ++c) {
        std::string text = "fn_" + std::to_string(f) + "_" + std::to_string(c);
        // The length is checked before a word is added: at 299 characters one more goes in, at
        // most a space and 6 letters, so a text ends between 300 and 306.
        while (text.size() < 300) {
          // A linear congruential step, wrapping modulo 2^64. The word is picked from bits 33 to
          // 36, because the low bits of such a generator repeat after short periods.
          seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
          text += ' ';
          text += words[(seed >> 33) % 16];
        }
        chunks.push_back({{"line", c * 20 + 1}, {"text", text}});
      }
      // 20 folders of 20 files: file 23 becomes src/m3/f23.rs. These sources exist only as names
      // in the store; none is written to disk.
      files["src/m" + std::to_string(f % 20) + "/f" + std::to_string(f) + ".rs"] = {{"chunks", chunks}};
    }
    write_file(r / ".qyx/chunks.json", json{{"files", files}, {"indexed_at", "bench"}}.dump());
    return r;
  }();
  return root;
}

// Constructed on first use. Callers ask for it only in remote mode, so a run of the hashing cases
// alone never creates it. Its call count runs on across benchmarks, hence the differences they
// take.
qyx::testing::EmbeddingsEndpoint& endpoint() {
  static qyx::testing::EmbeddingsEndpoint ep;
  return ep;
}

// The query and the other settings are the same in both modes, so a difference in time comes from
// the way of embedding.
json search(bool remote) {
  return qyx::client::codetools::local_semantic_search(project().string(), "parse token cache", "", 10,
                                                        remote ? endpoint().base("/v1") : "", "m", "");
}

// Called after the timing loop, when the iteration count is final: 10 calls over 10 iterations
// give 1 call per search. Only the last answer is looked at, and an error in it replaces the
// figures.
void report(benchmark::State& state, std::size_t calls, const json& answer) {
  if (answer.contains("error")) return state.SkipWithError(answer.dump().c_str());
  std::error_code ec;
  state.counters["chunks"] = answer["chunks"].get<double>();
  state.counters["calls_per_search"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
  state.counters["cache_kb"] = static_cast<double>(fs::file_size(project() / ".qyx/embeddings.json", ec)) / 1024.0;
  state.counters["max_rss_mb"] = qyx::bench::max_rss_mb();
}

// arg 0: the hashing embedding; 1: the loopback endpoint.
void BM_SemanticFirstSearch(benchmark::State& state) {
  const bool remote = state.range(0) == 1;
  json answer;
  const std::size_t before = remote ? endpoint().calls() : 0;
  for (auto _ : state) {
    // The cache goes before every iteration, outside the measured time; otherwise only the first
    // of the five would embed all chunks. Removing a file that is not there yet is no error.
    state.PauseTiming();
    fs::remove(project() / ".qyx/embeddings.json");
    state.ResumeTiming();
    answer = search(remote);
  }
  report(state, remote ? endpoint().calls() - before : 0, answer);
}
BENCHMARK(BM_SemanticFirstSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SemanticRepeatedSearch(benchmark::State& state) {
  const bool remote = state.range(0) == 1;
  // This untimed search fills the cache for the current mode, whatever an earlier benchmark or a
  // filtered run left behind. The call count is read after it, so its calls stay out of the
  // figure.
  json answer = search(remote);
  const std::size_t before = remote ? endpoint().calls() : 0;
  for (auto _ : state) answer = search(remote);
  report(state, remote ? endpoint().calls() - before : 0, answer);
}
BENCHMARK(BM_SemanticRepeatedSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// A repeated search after another process replaced the cache file with the same content: the
// file is read again, nothing is written.
void BM_SemanticSearchAfterOuterWrite(benchmark::State& state) {
  const bool remote = state.range(0) == 1;
  json answer = search(remote);
  const fs::path file = project() / ".qyx/embeddings.json";
  // Taken after the warming search, so what is put back in each iteration is a filled cache.
  const auto bytes = qyx::core::read_file(file).value_or("");
  const std::size_t before = remote ? endpoint().calls() : 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)qyx::core::write_atomic(file, bytes, 0644);
    state.ResumeTiming();
    answer = search(remote);
  }
  report(state, remote ? endpoint().calls() - before : 0, answer);
}
BENCHMARK(BM_SemanticSearchAfterOuterWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadChunkShards(benchmark::State& state) {
  (void)project();
  std::size_t count = 0;
  // 4000 is the whole store, 400 files of 10 chunks, so this is the reading part of a search
  // without embedding or ranking.
  for (auto _ : state) count = qyx::index::read_chunk_shards(project(), 4000)["count"].get<std::size_t>();
  state.counters["chunks"] = static_cast<double>(count);
}
BENCHMARK(BM_ReadChunkShards)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- local_lsp

fs::path ts_server() {
  // Two levels up from the client binary: for out/bin/client the server is looked for under
  // out/npm/lsp.
  return fs::path(qyx::testing::client_bin()).parent_path().parent_path() / "npm/lsp/node_modules/.bin/typescript-language-server";
}

const fs::path& ts_project() {
  static const fs::path root = [] {
    const fs::path r = qyx::bench::scratch_dir("code_tools") / "ts";
    write_file(r / "a.ts", "export function f(x: number): number {\n  return x + 1;\n}\n");
    write_file(r / "b.ts", "import { f } from \"./a\";\n\nconsole.log(f(2));\n");
    write_file(r / "tsconfig.json", R"({"compilerOptions":{"strict":true},"include":["*.ts"]})");
    return r;
  }();
  return root;
}

// Used by both LSP benchmarks, as the iteration count here and as an argument of the Python
// script, so both figures rest on equally many requests.
constexpr int kRequests = 50;

void BM_LspDefinitionWarm(benchmark::State& state) {
  // When the server is there, its folder goes to the front of PATH, ahead of other installed
  // copies.
  if (!fs::exists(ts_server())) return state.SkipWithError("typescript-language-server is not installed (./x setup)");
  ::setenv("PATH", (ts_server().parent_path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  const std::string root = ts_project().string(), b = root + "/b.ts", a = root + "/a.ts";
  const auto ask = [&] { return qyx::client::codetools::run_lsp_request("definition", b, 3, 13, root, ""); };
  // Warm: the project loaded, the answer leading into a.ts.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       ask().dump().find(a) == std::string::npos;)
    if (std::chrono::steady_clock::now() > end) return state.SkipWithError("no definition in a.ts");
  // Own samples, since the library reports a mean time and the percentiles need each request.
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ask());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  const auto p = qyx::bench::percentiles(ms);
  state.counters["p50_ms"] = p.p50;
  state.counters["p95_ms"] = p.p95;
  // Forgotten only after the loop, as the requests share this session to stay warm; nothing
  // happens when none is stored.
  if (auto s = qyx::client::codetools::lsp_stored_session("typescript", root))
    qyx::client::codetools::lsp_forget_session("typescript", root, s);
}
BENCHMARK(BM_LspDefinitionWarm)->Unit(benchmark::kMillisecond)->Iterations(kRequests);

// The single iteration covers the whole script, its start included, so the benchmark's own time is
// no latency. The counters taken from the script's output are the ones to set beside the warm
// session's.
void BM_PythonClientDefinition(benchmark::State& state) {
  if (!fs::exists(ts_server())) return state.SkipWithError("typescript-language-server is not installed (./x setup)");
  const std::string root = ts_project().string();
  const std::string script = std::string(qyx::testing::source_dir()) + "/bench/code_tools/lsp_client.py";
  json figures;
  for (auto _ : state) {
    const std::string out = qyx::testing::command_output("python3 " + script + " " + ts_server().string() + " " + root +
                                                         " " + root + "/b.ts 3 13 " + root + "/a.ts " +
                                                         std::to_string(kRequests));
    // Parsing without exceptions turns bad output into a discarded value, which is no object and
    // so ends in the skip below.
    figures = json::parse(out, nullptr, false);
  }
  if (!figures.is_object()) return state.SkipWithError("lsp_client.py gave no figures");
  state.counters["mean_ms"] = figures["mean_ms"].get<double>();
  state.counters["p50_ms"] = figures["p50_ms"].get<double>();
}
BENCHMARK(BM_PythonClientDefinition)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
