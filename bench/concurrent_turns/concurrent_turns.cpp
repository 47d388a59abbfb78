// The real qyx-server as a child process under 64 chats streaming at once against a loopback
// endpoint whose answers take about a second, 10 rounds: per round the server's peak resident
// memory and thread count (from /proc/<pid>/status, sampled every 10 ms), and the time from the
// send to the first text event and to the closing event (p50/p95 and p50/max). Before and after
// the rounds the idle figures, once the resident memory has stopped moving. QYX_BENCH_SERVER
// names another server binary to measure (an earlier build, for a before/after figure).
// QYX_EMBED_WORKER is passed on when set ("0": the embedding model in the server's own process).
// Beside every round the endpoint is read directly by as many streams at once, so each first
// text stands next to the endpoint's own first chunk in the same run. After the rounds the same
// for 1, 8, 16, 32 and 64 concurrent turns (the growth per turn is the slope of the medians).
// QYX_BENCH_HUB=slow points the embedding model's download at a loopback hub that answers 503
// after half a second, and counts how often it was asked.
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
#include "common/net/http_server.hpp"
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

// A model hub that fails slowly: every request waits half a second, then gets 503.
class SlowFailingHub {
 public:
  SlowFailingHub() {
    auto router = std::make_shared<net::Router>();
    router->fallback([this](net::Request&) {
      ++requests_;
      std::this_thread::sleep_for(500ms);
      return net::Response::text(503, "hub busy");
    });
    if (auto s = net::Server::bind(router, "127.0.0.1", 0)) {
      server_ = std::move(*s);
      server_->start();
    }
  }
  ~SlowFailingHub() {
    if (server_) server_->stop();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }
  int requests() const { return requests_; }

 private:
  std::atomic<int> requests_{0};
  std::unique_ptr<net::Server> server_;
};

// K streams read from the endpoint directly, at once: the time to each one's first chunk.
std::vector<double> endpoint_first_chunks(const net::HttpClient& http, const std::string& base, int k) {
  std::vector<double> out(static_cast<std::size_t>(k), -1);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < k; ++i)
      readers.emplace_back([&, i] {
        net::HttpRequest req;
        req.method = "POST";
        req.url = base + "/chat/completions";
        req.headers.set("Content-Type", "application/json");
        req.body = R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"привет"}]})";
        req.timeouts.total = 60s;
        const auto t0 = Clock::now();
        (void)http.send_lines(req, {}, [&](std::string_view line) {
          if (!line.starts_with("data:")) return true;
          out[static_cast<std::size_t>(i)] = ms_since(t0);
          return false;
        });
      });
  }
  std::erase(out, -1);
  return out;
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
  // Passed on for the allocator's comparison: glibc with another arena bound, other jemalloc
  // settings.
  for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_CONF"})
    if (const char* w = std::getenv(name)) env[name] = w;
  const char* hub_mode = std::getenv("QYX_BENCH_HUB");
  std::unique_ptr<SlowFailingHub> hub;
  if (hub_mode && std::string_view(hub_mode) == "slow") {
    hub = std::make_unique<SlowFailingHub>();
    env["QYX_EMBED_HUB_URL"] = hub->base();
    env["QYX_EMBED_CACHE"] = (root / "embed-cache").string();
  }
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
  std::printf("round  peak_rss_MB  threads  first_text_p50  first_text_p95  endpoint_p50  endpoint_p95  turn_p50  turn_max  closed\n");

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
      const auto e = bench::percentiles(endpoint_first_chunks(http, endpoint.base(), kChats));
      std::sort(turn.begin(), turn.end());
      const double turn_p50 = bench::percentiles(turn).p50, turn_max = turn.empty() ? 0 : turn.back();
      std::printf("%5d  %11.1f  %7llu  %14.0f  %14.0f  %12.0f  %12.0f  %8.0f  %8.0f  %6d\n", round, mb(rss),
                  static_cast<unsigned long long>(threads), f.p50, f.p95, e.p50, e.p95, turn_p50, turn_max, closed);
      if (round > 1) {
        state.counters["gap_p50_ms_max"] = std::max(state.counters["gap_p50_ms_max"].value, f.p50 - e.p50);
        state.counters["gap_p95_ms_max"] = std::max(state.counters["gap_p95_ms_max"].value, f.p95 - e.p95);
      }
      std::fflush(stdout);
      peaks.push_back(mb(rss));
      peak_threads = std::max(peak_threads, threads);
      state.counters["r" + std::to_string(round) + "_peak_rss_mb"] = mb(rss);
    }
  }
  // The growth with the number of turns at once: two rounds each, the second one counted.
  std::printf("K   first_text_p50  first_text_p95  endpoint_p50  endpoint_p95\n");
  std::vector<std::pair<double, double>> medians;  // (K, first text p50)
  for (int k : {1, 8, 16, 32, 64}) {
    std::vector<double> first;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<TurnTimes> times(static_cast<std::size_t>(k));
      {
        std::vector<std::jthread> senders;
        for (int i = 0; i < k; ++i)
          senders.emplace_back([&, i] { times[static_cast<std::size_t>(i)] = one_turn(http, port, chats[static_cast<std::size_t>(i)]); });
      }
      first.clear();
      for (const auto& t : times)
        if (t.first_text_ms >= 0) first.push_back(t.first_text_ms);
    }
    const auto f = bench::percentiles(first);
    const auto e = bench::percentiles(endpoint_first_chunks(http, endpoint.base(), k));
    std::printf("%-3d %14.0f  %14.0f  %12.0f  %12.0f\n", k, f.p50, f.p95, e.p50, e.p95);
    std::fflush(stdout);
    medians.emplace_back(k, f.p50);
    state.counters["k" + std::to_string(k) + "_first_text_p50"] = f.p50;
  }
  {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (auto [x, y] : medians) sx += x, sy += y, sxx += x * x, sxy += x * y;
    const double n = static_cast<double>(medians.size());
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    std::printf("first text growth: %.2f ms per concurrent turn\n", slope);
    state.counters["growth_ms_per_turn"] = slope;
  }
  if (hub) {
    std::printf("model hub asked %d times\n", hub->requests());
    state.counters["hub_requests"] = hub->requests();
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
