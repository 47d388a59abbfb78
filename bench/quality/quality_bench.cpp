// The quality report's costs: one build over many stored chats with many tool events and many
// trace files, and the latency of chat saves running while it builds (the documents are read on
// the read-only connection, so saves should not wait for the build). Sizes are scaled by
// QYX_BENCH_CHATS (default 2000 chats of 200 events, 1000 trace files) to keep the scratch small.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "base/settings.hpp"
#include "bench/support/bench_support.hpp"
#include "ops/quality.hpp"
#include "ops/token_stats.hpp"
#include "store/chat_ops.hpp"
#include "store/trace.hpp"

using namespace qyx;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  ::setenv("QYX_HOME", (bench::scratch_dir("quality") / "h").c_str(), 1);
  ::setenv("QYX_TRACE", "0", 1);
  const char* env = std::getenv("QYX_BENCH_CHATS");
  const int chats = env ? std::atoi(env) : 2000;
  const int events = 200, traces = chats / 2;
  auto store = store::open_chat_store(base::resolve_data_dir());
  if (!store) return std::fprintf(stderr, "store: %s\n", store.error().c_str()), 1;
  std::vector<std::string> ids;
  for (int i = 0; i < chats; ++i) {
    auto c = store::create_chat(**store, "c" + std::to_string(i), "");
    if (!c) return 1;
    ids.push_back(c->id);
    (void)store::update_chat(**store, c->id, [&](store::Chat& ch) {
      for (int e = 0; e < events; ++e)
        ch.tool_events.push_back({{"name", "t" + std::to_string(e % 7)}, {"ok", e % 10 != 0}, {"error", e % 10 ? "" : "boom"}});
    });
  }
  std::filesystem::create_directories(store::trace_dir());
  for (int i = 0; i < traces; ++i) {
    std::ofstream out(store::trace_dir() / ("t" + std::to_string(i) + ".jsonl"));
    for (int l = 0; l < 200; ++l) out << (l % 50 ? R"({"kind":"llm_request"})" : R"({"kind":"turn_error"})") << "\n";
  }

  std::atomic<bool> building{true};
  std::vector<double> saves;
  std::thread saver([&] {
    std::size_t i = 0;
    while (building.load()) {
      auto t0 = Clock::now();
      (void)store::update_chat(**store, ids[i++ % ids.size()], [](store::Chat& ch) { ch.title = "x"; });
      saves.push_back(ms_since(t0));
    }
  });
  auto t0 = Clock::now();
  auto report = ops::build_quality_report(*store);
  const double build_ms = ms_since(t0);
  building = false;
  saver.join();
  std::sort(saves.begin(), saves.end());
  const double p99 = saves.empty() ? 0 : saves[std::min(saves.size() - 1, saves.size() * 99 / 100)];
  std::printf("chats %d x %d events, %d traces: build %.1f ms (errors %s); %zu saves meanwhile, p99 %.2f ms, max %.2f ms\n",
              chats, events, traces, build_ms, report["tools"]["errors"].dump().c_str(), saves.size(), p99,
              saves.empty() ? 0 : saves.back());

  // The per-chat token route on a 100 MB trace (its last 20000 lines) beside `tail -n 20000`.
  const auto big = store::trace_file_path("bigtrace");
  {
    std::ofstream out(big);
    const std::string pad(300, 'p');
    for (std::size_t bytes = 0, r = 0; bytes < 100u * 1024 * 1024; ++r) {
      std::string req = R"({"kind":"llm_request","round":)" + std::to_string(r) + R"(,"tools_hash":"T","pad":")" + pad + "\"}\n";
      std::string res = R"({"kind":"llm_response","round":)" + std::to_string(r) +
                        R"(,"usage":{"prompt_tokens":1000,"prompt_cache_hit_tokens":600,"prompt_cache_miss_tokens":400}})" + "\n";
      out << req << res;
      bytes += req.size() + res.size();
    }
  }
  t0 = Clock::now();
  auto stats = ops::chat_token_stats("bigtrace", 60);
  const double route_ms = ms_since(t0);
  t0 = Clock::now();
  const std::string cmd = "tail -n 20000 '" + big.string() + "' > /dev/null";
  const int rc = std::system(cmd.c_str());
  const double tail_ms = ms_since(t0);
  std::printf("100 MB trace: token route %.1f ms (%s requests in window), tail -n 20000 %.1f ms (rc %d)\n", route_ms,
              stats["requests"].dump().c_str(), tail_ms, rc);
  return 0;
}
