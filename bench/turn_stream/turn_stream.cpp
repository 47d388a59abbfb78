// The turn event stream under load: 10,000 small text events through the 64-event channel to
// the HTTP body of a loopback reader (rate, and the time from send to read at p50/p99); a
// reader that stalls for 10 s while the turn keeps sending (memory must stay flat: the channel
// applies back-pressure); and a checkpoint and a merge of a chat of 5,000 messages and 2,000
// tool events in a real store.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/settings.hpp"
#include "bench/support/bench_support.hpp"
#include "common/net/http_server.hpp"
#include "runner/checkpoint.hpp"
#include "runner/turn_events.hpp"
#include "runner/turn_merge.hpp"
#include "store/chat_ops.hpp"

using nlohmann::json;
using namespace qyx;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A listener whose one route streams whatever the next channel holds.
class StreamServer {
 public:
  // Port 0 lets the system pick a free port. The handler moves the receiver out of rx_, so one
  // open() feeds one GET; the mutex guards that handover between the benchmark's thread and the
  // server.
  StreamServer() {
    auto router = std::make_shared<net::Router>();
    router->get("/s", [this](net::Request&) {
      std::lock_guard lk(mu_);
      return runner::sse_response(std::move(rx_));
    });
    auto s = net::Server::bind(router, "127.0.0.1", 0);
    if (s) {
      server_ = std::move(*s);
      server_->start();
    }
  }
  // Call this before the reader sends its GET, since the handler takes whatever receiver rx_ holds
  // at that moment. The explicit move is needed: tx is a structured binding, which a return
  // statement does not move by itself.
  llm::EventSender open() {
    auto [tx, rx] = llm::make_event_channel(llm::kTurnEventCapacity);
    std::lock_guard lk(mu_);
    rx_ = std::move(rx);
    return std::move(tx);
  }
  int port() const { return server_ ? server_->port() : 0; }

 private:
  std::mutex mu_;
  llm::EventReceiver rx_;
  std::unique_ptr<net::Server> server_;
};

// A raw reader of the stream: connects, asks, then reads on request.
class RawReader {
 public:
  explicit RawReader(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;  // a small receive buffer, so a stalled reader stalls the sender soon
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::string req = "GET /s HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!::write(fd_, req.data(), req.size());
  }
  ~RawReader() { ::close(fd_); }
  // Reads until `events` frames were seen; `on_event` gets each frame's data text.
  template <class F>
  void read_events(std::size_t events, F&& on_event) {
    char buf[65536];
    std::size_t seen = 0;
    // Leftover bytes stay in pending_, so a frame split across two reads is completed by the next
    // one. The count is checked only between reads, so one large read can deliver more frames than
    // asked for; a closed or failed connection ends the call early without an error.
    while (seen < events) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      pending_.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = pending_.find("data: ")) != std::string::npos) {
        auto end = pending_.find('\n', pos);
        if (end == std::string::npos) break;
        // The view points into pending_ and is invalid after the erase below, so on_event must not
        // keep it. For "data: {}" and a newline at pos 0, end is 8 and the text is 8 - 0 - 6 = 2
        // characters.
        on_event(std::string_view(pending_).substr(pos + 6, end - pos - 6));
        pending_.erase(0, end + 1);
        ++seen;
      }
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

void BM_TenThousandTextEvents(benchmark::State& state) {
  StreamServer srv;
  constexpr std::size_t kEvents = 10000;
  for (auto _ : state) {
    llm::EventSender tx = srv.open();
    RawReader reader(srv.port());
    std::vector<double> latency_us;
    latency_us.reserve(kEvents);
    const auto t0 = Clock::now();
    // Sending needs its own thread: 10,000 events do not fit in the channel, so the producer has
    // to wait for room while this thread reads.
    std::jthread producer([&] {
      for (std::size_t i = 0; i < kEvents; ++i) llm::send_event(tx, "text", json{{"content", std::to_string(now_ns())}});
      tx.reset();
    });
    reader.read_events(kEvents, [&](std::string_view data) {
      // With exceptions off, bad JSON yields a discarded value that is not an object, so the frame
      // adds no sample although read_events still counts it.
      const auto j = json::parse(data, nullptr, false);
      if (!j.is_object()) return;
      // The content is the sender's steady-clock stamp, comparable here because both ends share
      // one process. It is taken before send_event, so waiting for room in the channel counts as
      // latency; a gap of 1,500,000 ns is recorded as 1500 us.
      const auto sent = std::stoll(j["content"].get<std::string>());
      latency_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
    });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    std::sort(latency_us.begin(), latency_us.end());
    // Relies on the sort above. With all 10,000 samples p99 is index 0.99 * 9999 = 9899.01, cut to
    // 9899.
    auto pct = [&](double p) { return latency_us.empty() ? 0.0 : latency_us[static_cast<std::size_t>(p * (latency_us.size() - 1))]; };
    // Counters are assigned, not summed, so the reported figures are those of the last iteration.
    state.counters["events"] = static_cast<double>(latency_us.size());
    state.counters["events_per_s"] = static_cast<double>(latency_us.size()) / secs;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
  }
}
BENCHMARK(BM_TenThousandTextEvents)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderStalledTenSeconds(benchmark::State& state) {
  StreamServer srv;
  for (auto _ : state) {
    llm::EventSender tx = srv.open();
    RawReader reader(srv.port());
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> stop{false};
    const std::string piece(200, 'x');
    bench::PeakMemory peak;
    std::jthread producer([&] {
      while (!stop.load()) {
        if (!llm::send_event(tx, "text", json{{"content", piece}})) break;
        ++sent;
      }
      tx.reset();
    });
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // The count and the memory figures are taken before the drain, so they describe only the
    // stalled period.
    const std::size_t while_stalled = sent.load();
    const auto fig = peak.stop();
    stop = true;
    // Reading the counted frames and one more makes room for a send that is blocked on the full
    // channel, so the producer can get back to its loop and see stop.
    reader.read_events(while_stalled + 1, [](std::string_view) {});
    producer.join();
    state.counters["sent_while_stalled"] = static_cast<double>(while_stalled);
    state.counters["rss_growth_mb"] = fig.sampled_growth_mb;
    state.counters["hwm_growth_mb"] = fig.hwm_growth_mb;
  }
}
BENCHMARK(BM_ReaderStalledTenSeconds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A chat of 5,000 messages and 2,000 tool events.
struct BigChat {
  store::ChatStorePtr store;
  std::string id;
  BigChat() {
    ::setenv("QYX_HOME", (bench::scratch_dir("turn_stream") / "home").c_str(), 1);
    ::setenv("QYX_TRACE", "0", 1);
    store = *store::open_chat_store(base::resolve_data_dir());
    store::Chat c = *store::create_chat(*store, "big", "");
    id = c.id;
    for (int i = 0; i < 5000; ++i)
      c.messages.push_back({i % 2 ? "assistant" : "user", "сообщение " + std::to_string(i) + std::string(200, 'x'), "t", {}, {}});
    for (int i = 0; i < 2000; ++i)
      c.tool_events.push_back(json{{"kind", "call"}, {"id", "c" + std::to_string(i)}, {"name", "read_file"}, {"turn", 1}});
    store::save_chat(*store, c);
  }
};

void BM_CheckpointOfABigChat(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count, and filling the store each time would be slow.
  static BigChat big;
  std::vector<json> fresh;
  for (int i = 0; i < 30; ++i) fresh.push_back(json{{"kind", "result"}, {"id", "n" + std::to_string(i)}, {"name", "grep"}});
  runner::CheckpointInput in{big.store, big.id, agent::make_cell(fresh), agent::make_cell(json{{"hit", 1}}), 2, {}};
  for (auto _ : state) benchmark::DoNotOptimize(runner::checkpoint_once(in));
}
BENCHMARK(BM_CheckpointOfABigChat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergeOfABigChat(benchmark::State& state) {
  static BigChat big;
  // Loaded once, outside the timing, so each iteration merges the same in-memory turn; from the
  // second one on, the store already holds an earlier merge of it.
  store::Chat turn = *store::load_chat(*big.store, big.id);
  turn.messages.push_back({"assistant", "ответ", "t", {}, {}});
  for (auto _ : state) benchmark::DoNotOptimize(runner::merge_and_save_chat(*big.store, turn).has_value());
}
BENCHMARK(BM_MergeOfABigChat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
