// The real qyx-server as a child process under 64 chats streaming at once against a loopback
// endpoint whose answers take about a second, 10 rounds: per round the server's peak resident
// memory and thread count (from /proc/<pid>/status, sampled every 10 ms), and the time from the
// send to the first text event and to the closing event (p50/p95 and p50/max). Before and after
// the rounds the idle figures, once the resident memory has stopped moving. QYX_BENCH_SERVER
// names another server binary to measure (an earlier build, for a before/after figure).
// QYX_EMBED_WORKER is passed on when set: "0" keeps the semantic recall of each send in the
// server's own process, where the missing embedding model fails at once, instead of a worker
// that is restarted after every failure (which holds the sends back by seconds, by a different
// time in every round, and so changes how many turns overlap).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "common/core/json_read.hpp"
#include "common/net/http_client.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace qyx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kChats = 64;
constexpr int kRounds = 10;

// QYX_BENCH_ROUNDS: more rounds, to see where a slow rise levels out.
int rounds() {
  const char* v = std::getenv("QYX_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n >= 2 ? n : kRounds;
}
constexpr int kPieces = 20;
constexpr auto kGap = 50ms;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double mb(std::uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

std::vector<std::string> answer_pieces(int) {
  std::vector<std::string> out;
  for (int i = 0; i < kPieces; ++i)
    out.push_back("data: {\"choices\":[{\"delta\":{\"content\":\"слово " + std::to_string(i) +
                  " \"},\"index\":0}]}\n\n");
  out.push_back("data: {\"choices\":[],\"usage\":{\"completion_tokens\":40,\"prompt_tokens\":900}}\n\ndata: [DONE]\n\n");
  return out;
}

// Highest VmRSS and Threads of the server while it runs.
class Sampler {
 public:
  explicit Sampler(int pid)
      : thread_([this, pid](std::stop_token st) {
          while (!st.stop_requested()) {
            const auto s = bench::proc_status(pid);
            rss_ = std::max(rss_.load(), s.rss_kb);
            threads_ = std::max(threads_.load(), s.threads);
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  std::pair<std::uint64_t, std::uint64_t> take() {  // (rss kB, threads), restarting the peaks
    return {rss_.exchange(0), threads_.exchange(0)};
  }

 private:
  std::atomic<std::uint64_t> rss_{0}, threads_{0};
  std::jthread thread_;
};

// The figures once the server is quiet: after the listener's threads of the last connections
// have had their keep-alive and idle time (some 15 s), the resident memory moving by less than
// 256 kB and the threads not at all over two seconds (at most 60 s in all).
bench::ProcStatus settled(int pid, bool after_load) {
  if (after_load) std::this_thread::sleep_for(16s);
  auto last = bench::proc_status(pid);
  for (int i = 0; i < 22; ++i) {
    std::this_thread::sleep_for(2s);
    const auto now = bench::proc_status(pid);
    const auto moved = now.rss_kb > last.rss_kb ? now.rss_kb - last.rss_kb : last.rss_kb - now.rss_kb;
    const bool same_threads = now.threads == last.threads;
    last = now;
    if (moved < 256 && same_threads) break;
  }
  return last;
}

// "RssAnon / RssFile" of /proc/<pid>/status in MB: the heap and stacks apart from the program's
// own pages (a code path run for the first time adds the latter for good).
std::string rss_split(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  double anon = 0, file = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) anon = std::strtod(line.c_str() + 8, nullptr) / 1024.0;
    if (line.starts_with("RssFile:")) file = std::strtod(line.c_str() + 8, nullptr) / 1024.0;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "anon %.1f MB, file %.1f MB", anon, file);
  return buf;
}

struct TurnTimes {
  double first_text_ms = -1;
  double turn_ms = -1;
  bool closed = false;  // "done" or "terminal" arrived
};

// One send, read until its closing event; the reader leaves then, as the page does.
TurnTimes one_turn(const net::HttpClient& http, int port, const std::string& chat_id) {
  TurnTimes t;
  net::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/chats/" + chat_id + "/send";
  req.headers.set("Content-Type", "application/json");
  req.body = json{{"message", "привет"}}.dump();
  req.timeouts.total = 120s;
  const auto t0 = Clock::now();
  (void)http.send_lines(req, {}, [&](std::string_view line) {
    if (line == "event: text" && t.first_text_ms < 0) t.first_text_ms = ms_since(t0);
    if (line == "event: done" || line == "event: terminal") {
      t.turn_ms = ms_since(t0);
      t.closed = true;
      return false;
    }
    return true;
  });
  return t;
}

void BM_ConcurrentTurns(benchmark::State& state) {
  bench::SseEndpoint endpoint(answer_pieces, kGap);
  const auto root = bench::scratch_dir("concurrent_turns");
  const int port = testing::free_port();
  auto env = testing::isolated_env(root, port);
  env["QYX_LLM_API_BASE"] = endpoint.base();
  env["QYX_LLM_API_KEY"] = "k";
  env["QYX_LLM_MODEL"] = "m1";
  if (const char* w = std::getenv("QYX_EMBED_WORKER")) env["QYX_EMBED_WORKER"] = w;
  const char* other = std::getenv("QYX_BENCH_SERVER");
  auto server = testing::ServerProcess::start(env, {}, other && *other ? other : testing::server_bin());
  if (!server || !server->wait_ready()) {
    state.SkipWithError("the server did not start");
    return;
  }
  const int pid = server->child().pid();
  // QYX_BENCH_FRESH_CHATS=1: new chats every round, so each round's turns carry the same history
  // (by default the same chats go on, each round one exchange longer).
  const char* fresh_env = std::getenv("QYX_BENCH_FRESH_CHATS");
  const bool fresh = fresh_env && std::string_view(fresh_env) == "1";
  auto make_chats = [&](int round) {
    std::vector<std::string> out;
    for (int i = 0; i < kChats; ++i) {
      auto r = testing::http_request(port, "POST", "/api/chats",
                                     json{{"title", "c" + std::to_string(round) + "-" + std::to_string(i)}}.dump(),
                                     {"Content-Type: application/json"});
      auto v = core::parse_json(r.body);
      if (!v || !v->contains("id")) return std::vector<std::string>{};
      out.push_back((*v)["id"].get<std::string>());
    }
    return out;
  };
  std::vector<std::string> chats = make_chats(0);
  if (chats.empty()) {
    state.SkipWithError("a chat could not be created");
    return;
  }
  const net::HttpClient http;
  (void)one_turn(http, port, chats[0]);  // warms the caches a first turn fills
  const auto idle = settled(pid, false);
  std::printf("idle before: rss %.1f MB (%s), threads %llu\n", mb(idle.rss_kb), rss_split(pid).c_str(),
              static_cast<unsigned long long>(idle.threads));
  std::printf("round  peak_rss_MB  threads  first_text_p50  first_text_p95  turn_p50  turn_max  closed\n");

  std::vector<double> peaks;
  std::uint64_t peak_threads = 0;
  for (auto _ : state) {
    Sampler sampler(pid);
    for (int round = 1, last = rounds(); round <= last; ++round) {
      if (fresh && round > 1) chats = make_chats(round);
      if (chats.empty()) {
        state.SkipWithError("a chat could not be created");
        return;
      }
      (void)sampler.take();
      std::vector<TurnTimes> times(kChats);
      {
        std::vector<std::jthread> senders;
        for (int i = 0; i < kChats; ++i)
          senders.emplace_back([&, i] { times[static_cast<std::size_t>(i)] = one_turn(http, port, chats[static_cast<std::size_t>(i)]); });
      }
      // The server's turn ends a moment after the reader's: let the last ones leave.
      std::this_thread::sleep_for(300ms);
      const auto [rss, threads] = sampler.take();
      std::vector<double> first, turn;
      int closed = 0;
      for (const auto& t : times) {
        if (t.first_text_ms >= 0) first.push_back(t.first_text_ms);
        if (t.turn_ms >= 0) turn.push_back(t.turn_ms);
        closed += t.closed;
      }
      const auto f = bench::percentiles(first);
      std::sort(turn.begin(), turn.end());
      const double turn_p50 = bench::percentiles(turn).p50, turn_max = turn.empty() ? 0 : turn.back();
      std::printf("%5d  %11.1f  %7llu  %14.0f  %14.0f  %8.0f  %8.0f  %6d\n", round, mb(rss),
                  static_cast<unsigned long long>(threads), f.p50, f.p95, turn_p50, turn_max, closed);
      std::fflush(stdout);
      peaks.push_back(mb(rss));
      peak_threads = std::max(peak_threads, threads);
      state.counters["r" + std::to_string(round) + "_peak_rss_mb"] = mb(rss);
    }
  }
  const auto after = settled(pid, true);
  std::printf("idle after: rss %.1f MB (%s), threads %llu, lifetime VmHWM %.1f MB\n", mb(after.rss_kb),
              rss_split(pid).c_str(), static_cast<unsigned long long>(after.threads), mb(after.hwm_kb));
  if (peaks.size() >= 2) {
    const auto [lo, hi] = std::minmax_element(peaks.begin() + 1, peaks.end());
    std::printf("rounds 2-%d: peak rss %.1f to %.1f MB (spread %.1f %%)\n", static_cast<int>(peaks.size()), *lo, *hi, 100.0 * (*hi - *lo) / *lo);
  }
  state.counters["peak_rss_mb"] = peaks.empty() ? 0 : *std::max_element(peaks.begin(), peaks.end());
  state.counters["peak_threads"] = static_cast<double>(peak_threads);
  state.counters["idle_before_mb"] = mb(idle.rss_kb);
  state.counters["idle_after_mb"] = mb(after.rss_kb);
  state.counters["idle_after_threads"] = static_cast<double>(after.threads);
}

BENCHMARK(BM_ConcurrentTurns)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
