// The client hub end to end on loopback: round trips through real polls and result posts with
// 1, 16 and 64 pollers; 1000 dispatches waiting on slow jobs (threads, memory, CPU while they
// wait); one dispatch among 10,000 stale client ids; and a tool-list MCP step with no client.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/mcp_catalog.hpp"
#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "bench/support/bench_support.hpp"
#include "bench/support/loopback_hub.hpp"
#include "common/net/http_client.hpp"
#include "common/net/http_server.hpp"
#include "hub/client_hub.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using qyx::api::AppState;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User plus system time of the whole process. Server, pollers and callers all run in it, so a
// difference of two readings covers all of their threads.
double cpu_secs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes the vector by value, so sorting leaves the caller's order alone. The index is p times the
// size, cut to a whole number: 0.5 of 3 values gives index 1, the middle one, and 0.95 of 400
// gives index 380. The min keeps p = 1 inside the vector; an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

using Hub = qyx::bench::LoopbackHub;

// A desktop client's poll loop: takes a job, answers it after `hold` (or when released).
class Poller {
 public:
  Poller(const std::string& base, std::string id, Clock::duration hold = {})
      : base_(base), id_(std::move(id)), hold_(hold), thread_([this](std::stop_token st) { run(st); }) {}
  // The thread is joined when the members are destroyed, after this body. A poll already waiting
  // has to return before the loop sees the stop, which is why end_polls closes the registry first.
  ~Poller() {
    thread_.request_stop();
    release();
  }
  // Asks the loop to end after its current poll, without waiting for it.
  void stop_soon() { thread_.request_stop(); }
  // Sets a flag that the loop reads before its next poll, so held jobs go out once the current
  // poll returns. The flag is never cleared: jobs taken later are answered on the next pass too.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
  }

 private:
  // The HTTP client and the held jobs belong to this thread alone and need no lock; released_ is
  // the one field that other threads change.
  void run(std::stop_token st) {
    qyx::net::HttpClient http;
    std::vector<std::pair<std::string, Clock::time_point>> held;
    while (!st.stop_requested()) {
      answer_due(http, held, false);
      auto r = http.get(base_ + "/api/agent/poll?client=" + id_);
      if (!r || r->status != 200) continue;
      // Parsing without exceptions turns a broken body into a discarded value, which is not an
      // object, so the check below skips it along with other non-job answers.
      auto job = json::parse(r->body, nullptr, false);
      if (!job.is_object()) continue;
      if (hold_ == Clock::duration{}) {
        post(http, job["id"].get<std::string>());
      } else {
        held.emplace_back(job["id"].get<std::string>(), Clock::now() + hold_);
      }
    }
    // Once stopped, the loop answers whatever it still holds, due or not, so that no dispatch is
    // left waiting for this poller.
    answer_due(http, held, true);
  }
  void answer_due(qyx::net::HttpClient& http, std::vector<std::pair<std::string, Clock::time_point>>& held, bool all) {
    bool released;
    {
      // The flag is copied under the lock and the posts run outside it, so release() never waits
      // for HTTP traffic.
      std::lock_guard lk(mu_);
      released = released_;
    }
    const auto now = Clock::now();
    // The predicate posts as it removes. It runs once per element, so each held job is posted a
    // single time. With a hold of 3600 s a job stays until release() or the final pass.
    std::erase_if(held, [&](const auto& h) {
      if (!all && !released && h.second > now) return false;
      post(http, h.first);
      return true;
    });
  }
  void post(qyx::net::HttpClient& http, const std::string& job_id) {
    qyx::net::Headers h;
    h.set("Content-Type", "application/json");
    http.post(base_ + "/api/agent/result", json{{"client", id_}, {"id", job_id}, {"result", "ok"}}.dump(), h);
  }

  std::string base_, id_;
  Clock::duration hold_;
  std::mutex mu_;
  bool released_ = false;
  // Must stay the last member: the thread starts using the others as soon as it is constructed,
  // and as the last one it is destroyed, and so joined, before them.
  std::jthread thread_;
};

// Waiting polls end at once when the registry closes; then every poll loop can be joined.
void end_polls(Hub& hub, std::vector<std::unique_ptr<Poller>>& ps) {
  // The loops are flagged before the registry closes; otherwise a loop whose poll had just been
  // ended would start another. Clearing the vector then joins the threads one after another.
  for (auto& p : ps) p->stop_soon();
  hub.state.clients->closing.request_stop();
  ps.clear();
}

// Checks every 20 ms for up to 30 s, then returns without an error, so the caller goes on with
// however many clients have registered.
void wait_clients(Hub& hub, std::size_t n) {
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    if (qyx::hub::list_clients(*hub.state.clients).size() >= n) return;
    std::this_thread::sleep_for(20ms);
  }
}

void round_trips(std::size_t pollers) {
  Hub hub;
  std::vector<std::unique_ptr<Poller>> ps;
  for (std::size_t i = 0; i < pollers; ++i) ps.push_back(std::make_unique<Poller>(hub.base, "p" + std::to_string(i)));
  wait_clients(hub, pollers);
  std::this_thread::sleep_for(200ms);
  const std::size_t callers = std::max<std::size_t>(pollers, 1);
  // Keeps the total near 2000 when there are several callers: 16 make 2000 / 16 + 1 = 126 calls
  // each, 2016 in all, and 64 make 32 each, 2048 in all. A single caller makes 400.
  const std::size_t per_caller = pollers == 1 ? 400 : 2000 / callers + 1;
  // One vector per caller, written by that caller alone, so latencies need no lock. They are
  // merged after the threads have ended.
  std::vector<std::vector<double>> lat(callers);
  std::atomic<std::size_t> failed{0};
  const auto t0 = Clock::now();
  {
    // The block joins the callers at its closing brace, so the time read after it covers every
    // call. A failed call is counted and its latency is still recorded.
    std::vector<std::jthread> threads;
    for (std::size_t c = 0; c < callers; ++c)
      threads.emplace_back([&, c] {
        for (std::size_t k = 0; k < per_caller; ++k) {
          const auto a = Clock::now();
          auto r = hub.state.hub->dispatch_job("local_exec", json{{"cmd", "x"}}, 900, {});
          if (!r) ++failed;
          lat[c].push_back(ms(Clock::now() - a));
        }
      });
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  end_polls(hub, ps);
  std::printf("round trips, %3zu pollers, %3zu callers: %6zu in %.2f s = %8.0f /s, p50 %.2f ms, p95 %.2f ms, failed %zu\n",
              pollers, callers, all.size(), secs, static_cast<double>(all.size()) / secs, percentile(all, 0.5),
              percentile(all, 0.95), failed.load());
}

void slow_jobs() {
  Hub hub;
  constexpr std::size_t kPollers = 16, kJobs = 1000;
  std::vector<std::unique_ptr<Poller>> ps;
  // An hour's hold is far longer than the run, so in practice the jobs are answered by release()
  // alone.
  for (std::size_t i = 0; i < kPollers; ++i)
    ps.push_back(std::make_unique<Poller>(hub.base, "s" + std::to_string(i), 3600s));
  wait_clients(hub, kPollers);
  // Read once the pollers are registered, so the growth comes from the dispatches. It includes the
  // 1000 caller threads started below, one for each blocking dispatch.
  const auto threads_before = qyx::bench::thread_count();
  const auto rss_before = qyx::bench::status_kb("VmRSS");
  std::vector<std::jthread> callers;
  std::atomic<std::size_t> done{0};
  for (std::size_t i = 0; i < kJobs; ++i)
    callers.emplace_back([&] {
      hub.state.hub->dispatch_job("local_exec", json{{"cmd", "slow"}}, 900, {});
      // Counts dispatches that returned, whether with a result or an error.
      ++done;
    });
  std::this_thread::sleep_for(3s);  // every job handed over and waiting
  // The 10 s window opens after the handover, so the CPU figure is the cost of waiting, including
  // the pollers' own repeated polls. For example, 0.05 s of CPU in 10 s prints as 5 ms/s, or 10 ms
  // per 2 s tick.
  const double cpu0 = cpu_secs();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const double idle_cpu = cpu_secs() - cpu0;
  const double idle_secs = std::chrono::duration<double>(Clock::now() - w0).count();
  const auto threads_waiting = qyx::bench::thread_count();
  const auto rss_waiting = qyx::bench::status_kb("VmRSS");
  const auto r0 = Clock::now();
  for (auto& p : ps) p->release();
  // The callers are joined while the pollers still run, because it is the pollers' answers that
  // unblock them. The time also includes the wait for each poller's current poll to return.
  for (auto& c : callers) c.join();
  const double answered_ms = ms(Clock::now() - r0);
  end_polls(hub, ps);
  std::printf("1000 waiting dispatches (16 pollers holding): threads %zu -> %zu, RSS %.1f -> %.1f MB, "
              "CPU while waiting %.1f ms/s (%.2f ms per 2 s tick), all answered %.0f ms after release, %zu done\n",
              threads_before, threads_waiting, rss_before / 1024.0, rss_waiting / 1024.0, 1000 * idle_cpu / idle_secs,
              2000 * idle_cpu / idle_secs, answered_ms, done.load());
}

// A registry clock moved by hand, so 10,000 ids can be stale without waiting a minute.
class ShiftedClock final : public qyx::hub::HubClock {
 public:
  qyx::hub::HubTime now() const override { return Clock::now() + shift.load(); }
  Clock::duration tick() const override { return 2s; }
  // Atomic, so that the shift can be changed while other threads read the clock.
  std::atomic<Clock::duration> shift{Clock::duration{}};
};

void stale_ids() {
  auto clock = std::make_shared<ShiftedClock>();
  auto reg = std::make_shared<qyx::hub::ClientRegistry>(clock);
  for (int i = 0; i < 10000; ++i) qyx::hub::register_poll(*reg, "stale-" + std::to_string(i), {"local_exec"});
  // The order matters: the 10,000 ids register before the shift and are then 61 s old, while
  // "live" registers after it and is fresh.
  clock->shift = 61s;
  auto live = qyx::hub::register_poll(*reg, "live", {"local_exec"});
  std::jthread answerer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      // The short wait and the stop token let the answerer notice a stop soon, even when no job
      // comes.
      auto job = qyx::hub::next_job(*reg, *live, 200ms, st);
      if (job) qyx::hub::deliver_result(*reg, "live", job->id, "ok");
    }
  });
  qyx::hub::ClientHub hub(reg);
  const auto a = Clock::now();
  // Both dispatches are the same, so the gap between the two times is what the stale ids cost the
  // first one.
  auto first = hub.dispatch_job("local_exec", json::object(), 900, {});
  const double first_ms = ms(Clock::now() - a);
  const auto b = Clock::now();
  auto second = hub.dispatch_job("local_exec", json::object(), 900, {});
  const double second_ms = ms(Clock::now() - b);
  std::printf("dispatch among 10,000 stale ids: first (prunes them) %.2f ms, next %.3f ms, ok %d/%d, %zu left\n",
              first_ms, second_ms, first.has_value(), second.has_value(), qyx::hub::list_clients(*reg).size());
  answerer.request_stop();
  reg->closing.request_stop();
}

void no_client_tool_list() {
  // Nothing ever polls this registry, so the step has to finish without a client's answer.
  auto hub = std::make_shared<qyx::hub::ClientHub>(std::make_shared<qyx::hub::ClientRegistry>());
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    // A new cache for each run, so that no run can be served from the one before it.
    qyx::agent::McpCatalogCache cache;
    const auto a = Clock::now();
    auto tools = qyx::agent::client_mcp_tools(hub, cache);
    runs.push_back(ms(Clock::now() - a));
    if (!tools.empty()) std::printf("unexpected MCP tools\n");
  }
  std::printf("MCP step of a tool-list build with no client: median %.1f ms of 3\n", percentile(runs, 0.5));
}

}  // namespace

int main() {
  // Line buffering shows each row as soon as it is done, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (std::size_t n : {1, 16, 64}) round_trips(n);
  slow_jobs();
  stale_ids();
  no_client_tool_list();
}
