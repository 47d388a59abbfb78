// The SSE event reader over 10 MB of small events and over 10 MB without a blank line, in
// 16 KiB chunks, beside a plain line split of the same bytes: throughput and the reader's
// peak buffer.
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/net/http_client.hpp"
#include "mcp/sse_stream.hpp"

namespace {

using namespace qyx::client::mcp;
using Clock = std::chrono::steady_clock;

// 10 MiB is 640 chunks of 16 KiB; the bodies are filled until they reach at least this size,
// ending on a whole event or line.
constexpr std::size_t kSize = 10u * 1024 * 1024;
constexpr std::size_t kChunk = 16 * 1024;

const std::string& small_events() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; out.size() < kSize; ++i)
      out += "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"n\":" +
             std::to_string(i) + "}\n\n";
    return out;
  }();
  return s;
}

// Every line ends in a single newline, so no blank line ever closes the event and the whole body
// belongs to one.
const std::string& no_blank_lines() {
  static const std::string s = [] {
    std::string out;
    while (out.size() < kSize) out += "data: a line of an event that never ends\n";
    return out;
  }();
  return s;
}

// The reader keeps a reference to body, which must outlive it; the callers pass function statics.
// The position lives in the mutable lambda, so each new reader starts from the first byte. An
// empty inner optional signals the end of the body, and the deadline is ignored because the data
// is already in memory.
SseReader reader_over(const std::string& body) {
  return SseReader([&body, at = std::size_t{0}](Clock::time_point) mutable -> std::optional<SseChunk> {
    if (at >= body.size()) return SseChunk(std::optional<std::string>{});
    std::string c = body.substr(at, kChunk);
    // The size must be read before the next line moves the string away.
    at += c.size();
    return SseChunk(std::move(c));
  });
}

// Each iteration parses the body from the start with a fresh reader, until an error or the end of
// the stream. The bytes are the same every time, so the last pass's peak stands for them all and
// dividing the event total by the iterations gives the count per pass.
void run_reader(benchmark::State& state, const std::string& body) {
  std::size_t events = 0, peak = 0;
  for (auto _ : state) {
    SseReader r = reader_over(body);
    for (;;) {
      auto ev = parse_sse_stream(r, Clock::now() + std::chrono::seconds(60));
      if (!ev || !*ev) break;
      ++events;
      benchmark::DoNotOptimize((*ev)->data.data());
    }
    peak = r.peak_buffer();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["events"] = static_cast<double>(events / state.iterations());
  state.counters["peak_buffer_bytes"] = static_cast<double>(peak);
}

// The baseline: the same bytes in the same chunk size, only split into lines. One splitter serves
// a whole pass because chunk borders cut through lines. Lines passed to the finish callback aren't
// counted.
void run_lines(benchmark::State& state, const std::string& body) {
  std::size_t lines = 0;
  for (auto _ : state) {
    qyx::net::LineSplitter split;
    for (std::size_t at = 0; at < body.size(); at += kChunk)
      split.feed(std::string_view(body).substr(at, kChunk), [&](std::string_view l) {
        benchmark::DoNotOptimize(l.data());
        ++lines;
        return true;
      });
    split.finish([](std::string_view) { return true; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["lines"] = static_cast<double>(lines / state.iterations());
}

void BM_SseSmallEvents(benchmark::State& s) { run_reader(s, small_events()); }
void BM_SseNoBlankLines(benchmark::State& s) { run_reader(s, no_blank_lines()); }
void BM_LinesSmallEvents(benchmark::State& s) { run_lines(s, small_events()); }
void BM_LinesNoBlankLines(benchmark::State& s) { run_lines(s, no_blank_lines()); }

// Each reader run is followed by the line split of the same body, so the paired rates sit together
// in the output.
BENCHMARK(BM_SseSmallEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesSmallEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseNoBlankLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesNoBlankLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
