// The executor's costs that grow with the model's input: one call with a 1 MB `content` and one
// with a 10,000-member argument tree (parse, normalisation, preparation, the hub hand-off to a
// client that answers at once); the job registry with 64 jobs running at once (start, list and
// prune while they run: lock hold times and threads); and truncate_to_token_budget on a
// 4,000,000-character output (time and count_tokens probes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/support/bench_support.hpp"
#include "hub/job_ops.hpp"
#include "tools/tool_executor.hpp"

namespace {

using nlohmann::json;

// A client that answers every job at once, or holds them until released.
class InstantHub : public qyx::hub::HubDispatch {
 public:
  std::expected<json, std::string> dispatch_job(std::string_view, const json& args, std::uint64_t,
                                                std::stop_token stop) override {
    if (hold_) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [&] { return !hold_; });
    }
    return json{{"ok", true}, {"n", args.size()}};
  }
  void hold(bool on) {
    {
      std::lock_guard lk(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> hold_{false};
};

qyx::agent::ToolExecContext context(const std::shared_ptr<InstantHub>& hub) {
  qyx::agent::ToolExecContext ctx;
  ctx.hub = hub;
  ctx.project_path = "/p";
  return ctx;
}

void BM_DispatchLargeContent(benchmark::State& state) {
  auto hub = std::make_shared<InstantHub>();
  qyx::tools::Executor exec(std::make_shared<qyx::hub::JobRegistry>());
  const auto ctx = context(hub);
  const std::string args = json{{"path", "src/big.txt"}, {"content", std::string(1 << 20, 'x')}}.dump();
  for (auto _ : state) benchmark::DoNotOptimize(exec.dispatch_tool_call("write_file", args, ctx, {}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK(BM_DispatchLargeContent)->Unit(benchmark::kMillisecond);

void BM_DispatchArgumentTree(benchmark::State& state) {
  auto hub = std::make_shared<InstantHub>();
  qyx::tools::Executor exec(std::make_shared<qyx::hub::JobRegistry>());
  const auto ctx = context(hub);
  json items = json::array();
  for (int i = 0; i < 2000; ++i)
    items.push_back({{"limit", std::to_string(i)}, {"path", " 'a b' "}, {"flag", "TRUE"}, {"note", "[x]"}});
  const std::string args = json{{"items", items}}.dump();  // 10,000 members with the array
  for (auto _ : state) benchmark::DoNotOptimize(exec.dispatch_tool_call("foo_bar", args, ctx, {}));
}
BENCHMARK(BM_DispatchArgumentTree)->Unit(benchmark::kMillisecond);

// 64 running jobs, then list and prune under them; the counters report the registry's lock
// hold (one list of 64+80 records) and the threads the jobs take.
void BM_JobRegistry64(benchmark::State& state) {
  auto hub = std::make_shared<InstantHub>();
  double list_us = 0, start_us = 0;
  std::size_t threads = 0;
  for (auto _ : state) {
    auto reg = std::make_shared<qyx::hub::JobRegistry>();
    for (int i = 0; i < 80; ++i) {
      qyx::hub::JobRecord r;
      r.id = "job-old" + std::to_string(i);
      r.status = "done";
      r.done = true;
      reg->insert(std::move(r));
    }
    hub->hold(true);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> ids;
    for (int i = 0; i < 64; ++i) ids.push_back(qyx::hub::start_job({hub, "local_exec", {{"cmd", "x"}}, 60000, "c"}, reg));
    const auto t1 = std::chrono::steady_clock::now();
    threads = qyx::bench::thread_count();
    benchmark::DoNotOptimize(qyx::hub::list_jobs(*reg));
    const auto t2 = std::chrono::steady_clock::now();
    start_us += std::chrono::duration<double, std::micro>(t1 - t0).count() / 64;
    list_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
    hub->hold(false);
    for (const auto& id : ids)
      while (!reg->get(id)->done) std::this_thread::yield();
  }
  state.counters["start_us_per_job"] = start_us / static_cast<double>(state.iterations());
  state.counters["list_us_144"] = list_us / static_cast<double>(state.iterations());
  state.counters["threads_at_64"] = static_cast<double>(threads);
}
BENCHMARK(BM_JobRegistry64)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_TruncateOutput(benchmark::State& state) {
  std::string text;
  text.reserve(8'000'000);
  for (int i = 0; text.size() < 4'000'000; ++i) text += "line " + std::to_string(i) + ": result ok, value " + std::to_string(i * 7) + "\n";
  text.resize(4'000'000);
  std::size_t probes = 0;
  for (auto _ : state) {
    auto cut = qyx::hub::truncate_to_token_budget(text, 60000);
    probes = cut.probes;
    benchmark::DoNotOptimize(cut);
  }
  state.counters["count_tokens_probes"] = static_cast<double>(probes);
}
BENCHMARK(BM_TruncateOutput)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
