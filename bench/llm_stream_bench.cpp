// The streamed LLM request: parse and assembly throughput of a recorded ~20 MB event stream
// (with and without token counting and the event channel), the per-request overhead of one
// short streamed answer from a loopback listener, and server-log lines per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/diag_log.hpp"
#include "bench/support/bench_support.hpp"
#include "common/core/json_write.hpp"
#include "common/net/http_server.hpp"
#include "llm/stream_assembly.hpp"
#include "llm/stream_request.hpp"
#include "llm/tokenizer.hpp"
#include "llm/turn_event.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qyx;

namespace {

fs::path bench_root() {
  return bench::scratch_dir("stream");
}

// An event stream as it would arrive over the wire, with the number of delta events in it; the
// closing [DONE] is not counted.
struct Recorded {
  std::string bytes;
  std::size_t fragments = 0;
};

// Content pieces of 2 to 4 characters (Latin and Cyrillic), every 16th chunk a tool-call
// argument fragment, until about 20 MB.
const Recorded& recorded_stream() {
  // Built on the first call and shared by all later runs, which therefore parse the same bytes.
  static const Recorded r = [] {
    Recorded out;
    static const char* words[] = {"fn", "let", "мир", "код", " x", "(); ", "ок", "if ", "\\n", "тест"};
    std::size_t i = 0;
    // The size is checked before each append, so the stream passes 20 MiB by at most one event,
    // plus the closing line.
    while (out.bytes.size() < 20u * 1024 * 1024) {
      json delta;
      // Events 15, 31 and 47 go to tool calls 0, 1 and 2, and event 63 to call 0 again, so the
      // assembler has to keep three argument strings apart.
      if (i % 16 == 15)
        delta = {{"tool_calls", {{{"index", (i / 16) % 3}, {"function", {{"arguments", "{\"p\":" + std::to_string(i % 97)}}}}}}};
      else
        delta = {{"content", words[i % 10]}};
      // The empty line after the data ends one server-sent event.
      out.bytes += "data: " + core::json_compact(json{{"choices", {{{"index", 0}, {"delta", delta}}}}}) + "\n\n";
      ++out.fragments;
      ++i;
    }
    out.bytes += "data: [DONE]\n\n";
    return out;
  }();
  return r;
}

// Arg 0: count tokens (1) or not (0); arg 1: send events through a drained channel (1) or not.
void BM_StreamParse(benchmark::State& state) {
  // Fetched before the loop so that generating the stream is not timed.
  const Recorded& rec = recorded_stream();
  const bool counting = state.range(0) != 0, channel = state.range(1) != 0;
  // Takes any first-use cost of the tokenizer out of the timed loop.
  if (counting) (void)llm::count_tokens("warm up");
  for (auto _ : state) {
    // Made in every iteration, even when no events are sent, so that all variants carry the same
    // cost.
    auto [tx, rx] = llm::make_event_channel(64);
    std::jthread drain;
    // The thread takes over the receiver and discards events until recv yields nothing, so the
    // sender is not left waiting on a full channel.
    if (channel) drain = std::jthread([rx = std::move(rx)]() mutable {
        while (rx.recv()) {
        }
      });
    llm::LlmReply reply;
    llm::StreamAssembler::Options o;
    o.events = channel ? &tx : nullptr;
    // Without counting, a stub that returns 1 takes the tokenizer's place; otherwise the option
    // keeps its default.
    if (!counting) o.count = [](std::string_view) { return std::size_t{1}; };
    llm::StreamAssembler a(reply, std::move(o));
    // Fixed chunks cut events at arbitrary places, even inside a multi-byte character, so the
    // assembler must carry the unfinished rest from one feed to the next. substr shortens the last
    // chunk.
    constexpr std::size_t kChunk = 16 * 1024;
    for (std::size_t off = 0; off < rec.bytes.size(); off += kChunk)
      a.feed(std::string_view(rec.bytes).substr(off, kChunk));
    a.finish();
    // The sender must go before the join, because the drain loop ends only when recv yields
    // nothing. It must also stay until finish() returns, since the assembler holds a pointer to
    // it.
    tx.reset();
    if (drain.joinable()) drain.join();
    benchmark::DoNotOptimize(reply.text.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec.bytes.size()));
  state.counters["fragments/s"] = benchmark::Counter(static_cast<double>(state.iterations() * rec.fragments),
                                                     benchmark::Counter::kIsRate);
}
// Process CPU time includes the drain thread's work, while the rates are taken from wall-clock
// time.
BENCHMARK(BM_StreamParse)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"count_tokens", "channel"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A loopback listener that answers every chat request with one piece, usage and [DONE].
class OnePieceEndpoint {
 public:
  OnePieceEndpoint() {
    auto router = std::make_shared<net::Router>();
    router->post("/v1/chat/completions", [](net::Request&) {
      // The flag is made anew for each request and shared by copies of the callback, so a repeated
      // call writes nothing.
      auto sent = std::make_shared<bool>(false);
      return net::Response::sse([sent](const net::BodyStream::Write& write) {
        if (*sent) return false;
        *sent = true;
        write("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"index\":0}]}\n\n"
              "data: {\"choices\":[],\"usage\":{\"completion_tokens\":1,\"prompt_tokens\":5}}\n\ndata: [DONE]\n\n");
        return false;
      });
    });
    // Port 0 lets the system pick a free port, which base() then reads back from the server.
    auto s = net::Server::bind(router, "127.0.0.1", 0);
    // If the bind fails, server_ stays empty: base() then names port 0 and the destructor has
    // nothing to stop.
    if (s) {
      server_ = std::move(*s);
      server_->start();
    }
  }
  ~OnePieceEndpoint() {
    if (server_) server_->stop();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + "/v1"; }

 private:
  std::unique_ptr<net::Server> server_;
};

void BM_RequestOverhead(benchmark::State& state) {
  OnePieceEndpoint ep;
  llm::LlmSettings s;
  s.api_base = ep.base();
  s.model = "m";
  std::vector<llm::LlmMessage> messages = {json{{"role", "user"}, {"content", "hi"}}};
  (void)llm::count_tokens("warm up");
  std::vector<double> ms;
  for (auto _ : state) {
    // The channel is made before the clock starts and is not part of the figure. Nothing reads rx
    // here; it only stays alive for the length of the request.
    auto [tx, rx] = llm::make_event_channel(64);
    llm::LlmReply reply;
    auto t0 = std::chrono::steady_clock::now();
    auto r = llm::stream_llm_request(s, std::nullopt, std::nullopt, 0, messages, {}, tx, nullptr, reply);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // SkipWithError only marks the run as failed; the break is what leaves the loop.
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  // The indexes below need at least one sample.
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // With 300 samples the median is element 150 and p99 is element 297, the third largest.
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_RequestOverhead)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiagLog(benchmark::State& state) {
  // Every thread passes here first; the first one points the data folder at a scratch place.
  static const bool ready = [] {
    ::setenv("QYX_HOME", (bench_root() / "h").c_str(), 1);
    ::unsetenv("QYX_DIAG_LOG");
    // The folder can go only at exit, as any of the threads may log until then. The error_code
    // overload reports a failure without throwing, since an exception leaving an exit handler
    // would terminate the program.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(bench_root(), ec);
    });
    return true;
  }();
  benchmark::DoNotOptimize(ready);
  const std::string line = "turn " + std::to_string(state.thread_index()) + ": round done in 123 ms";
  for (auto _ : state) base::diag_log("INFO", line);
  // Each thread reports its own iterations and the library adds them up.
  state.SetItemsProcessed(state.iterations());
}
// Eight threads log at once, so the figure includes any waiting between them.
BENCHMARK(BM_DiagLog)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
