// Reading the newest lines of a chat's trace file: a ~200 MB trace (about 650,000 records of a
// turn's usual kinds) read backwards from its end until its last N lines are found, which are
// parsed, for the limits the trace views, the token statistics and the incident writer ask for. Peak memory is reported as
// the process's maximum resident set.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent/tool_result_helpers.hpp"
#include "common/core/json_write.hpp"
#include "bench/support/bench_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qyx;

namespace {

constexpr const char* kChat = "benchchat";
constexpr std::uint64_t kTraceBytes = 200ull * 1000 * 1000;

fs::path bench_root() {
  return qyx::bench::scratch_dir("jsonl");
}

// Writes the trace file in pieces, so making it does not raise the peak memory measured later.
std::uint64_t make_trace() {
  static const std::uint64_t size = [] {
    fs::create_directories(bench_root() / "traces");
    ::setenv("QYX_TRACE_DIR", (bench_root() / "traces").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(bench_root(), ec);
    });
    std::FILE* f = std::fopen((bench_root() / "traces" / (std::string(kChat) + ".jsonl")).c_str(), "wb");
    if (!f) return std::uint64_t{0};
    static const char* kinds[] = {"llm_request", "llm_response", "tool_call", "tool_result"};
    std::uint64_t written = 0, seq = 1;
    std::string chunk;
    while (written < kTraceBytes) {
      chunk.clear();
      for (int i = 0; i < 1000; ++i, ++seq) {
        json line = {{"ts", "2025-03-01T10:00:00.123+00:00"}, {"seq", seq}, {"chat", kChat},
                     {"kind", kinds[seq % 4]}, {"tool", "read_file"}, {"ms", seq % 977},
                     {"preview", "fn main() { println!(\"привет, мир\"); } // строка " + std::to_string(seq)},
                     {"args", {{"path", "src/module_" + std::to_string(seq % 50) + ".rs"}, {"limit", 200}}}};
        chunk += core::json_compact(line);
        chunk += '\n';
      }
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      written += chunk.size();
    }
    std::fclose(f);
    return written;
  }();
  return size;
}

// Arg: the line count N.
void BM_ReadJsonlTail(benchmark::State& state) {
  const std::uint64_t bytes = make_trace();
  if (bytes == 0) {
    state.SkipWithError("could not write the trace file");
    return;
  }
  const double rss_before = qyx::bench::max_rss_mb();
  std::size_t records = 0;
  for (auto _ : state) {
    auto tail = agent::read_jsonl_file(kChat, static_cast<std::size_t>(state.range(0)));
    records = tail.records.size();
    benchmark::DoNotOptimize(tail);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["records"] = static_cast<double>(records);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["max_rss_MB"] = qyx::bench::max_rss_mb();
  state.counters["rss_before_MB"] = rss_before;
}
BENCHMARK(BM_ReadJsonlTail)->Arg(300)->Arg(3000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

