// Capping of a 50 MB JSON tool result: truncate_tool_result (time and peak memory), beside a
// full parse followed by shrink_json for comparison, and store_tool_output of the same text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/tool_output_store.hpp"
#include "agent/tool_result_truncate.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "bench/support/bench_support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTarget = 50u << 20;
constexpr std::size_t kCap = 8000;

// Appends the pieces in order.
template <class... T>
void put(std::string& s, const T&... parts) {
  (s.append(parts), ...);
}

// An array of file records, the shape of a large listing or search result.
const std::string& records_text() {
  static const std::string text = [] {
    std::string s = "[";
    for (std::size_t i = 0; s.size() < kTarget; ++i) {
      if (i) s += ',';
      const std::string n = std::to_string(i);
      put(s, "{\"id\":", n, ",\"path\":\"src/module_", std::to_string(i % 97), "/file_", n, ".rs\",\"size\":",
          std::to_string(i * 37 % 100000), ",\"tags\":[\"rust\",\"лексер\"],\"meta\":{\"lines\":",
          std::to_string(i % 5000), ",\"hot\":", i % 3 ? "false" : "true", "}}");
    }
    s += "]";
    return s;
  }();
  return text;
}

// One object with many keys, whose first keys in byte order arrive last.
const std::string& keys_text() {
  static const std::string text = [] {
    std::string s = "{";
    for (std::size_t i = 0; s.size() < kTarget; ++i) {
      if (i) s += ',';
      const std::string n = std::to_string(i);
      put(s, "\"key_", std::to_string(99999999 - i), "\":{\"v\":", n, ",\"s\":\"значение номер ", n, "\"}");
    }
    s += "}";
    return s;
  }();
  return text;
}

// Peak resident memory above the level at the start, in MB, of one run of f. The kernel's
// high-water mark is reset first (clear_refs 5), so earlier work in the process does not count,
// and freed heap is handed back first, so that it is not silently reused.
template <class F>
double peak_extra_mb(F&& f) {
  ::malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const auto before = static_cast<long>(qyx::bench::status_kb("VmRSS"));
  f();
  const auto peak = static_cast<long>(qyx::bench::status_kb("VmHWM"));
  return static_cast<double>(peak - before) / 1024.0;
}

void report(benchmark::State& state, const std::string& text, double peak) {
  state.counters["input_MB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_extra_MB"] = peak;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_truncate(benchmark::State& state, const std::string& text) {
  std::string out;
  double peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, peak_extra_mb([&] { out = qyx::agent::truncate_tool_result(text, kCap); }));
    benchmark::DoNotOptimize(out);
  }
  state.counters["result_chars"] = static_cast<double>(qyx::core::utf8_length(out));
  report(state, text, peak);
}

// The literal reading of the algorithm: the whole value parsed, then cut.
void run_parse_then_shrink(benchmark::State& state, const std::string& text) {
  std::string out;
  double peak = 0;
  for (auto _ : state) {
    peak = std::max(peak, peak_extra_mb([&] {
      auto v = qyx::core::parse_json(text);
      if (v->is_array()) {
        nlohmann::json items = nlohmann::json::array();
        for (std::size_t i = 0; i < std::min<std::size_t>(v->size(), 30); ++i) items.push_back(std::move((*v)[i]));
        *v = nlohmann::json{{"items", std::move(items)}, {"total", v->size()}, {"truncated", true}};
      }
      qyx::agent::shrink_json(*v, 0);
      out = qyx::core::json_compact(*v);
    }));
    benchmark::DoNotOptimize(out);
  }
  report(state, text, peak);
}

void BM_TruncateRecords50MB(benchmark::State& state) { run_truncate(state, records_text()); }
void BM_TruncateManyKeys50MB(benchmark::State& state) { run_truncate(state, keys_text()); }
void BM_ParseThenShrinkRecords50MB(benchmark::State& state) { run_parse_then_shrink(state, records_text()); }
void BM_ParseThenShrinkManyKeys50MB(benchmark::State& state) { run_parse_then_shrink(state, keys_text()); }

void BM_StoreRecords50MB(benchmark::State& state) {
  const std::string& text = records_text();
  const fs::path dir = qyx::bench::scratch_dir("toolout");
  double peak = 0;
  for (auto _ : state) {
    std::optional<qyx::agent::StoredToolOutput> s;
    peak = std::max(peak, peak_extra_mb([&] {
      s = qyx::agent::store_tool_output_in(dir, std::chrono::system_clock::now(), "bench", "list_files", "call_1", text);
    }));
    if (!s) state.SkipWithError("store failed");
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  report(state, text, peak);
}

}  // namespace

BENCHMARK(BM_TruncateRecords50MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseThenShrinkRecords50MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TruncateManyKeys50MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseThenShrinkManyKeys50MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreRecords50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

