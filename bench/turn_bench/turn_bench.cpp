// A long turn on a loopback endpoint: 100 rounds, each with one tool call whose result adds
// 50 KB to the conversation; reports the tokenizer's time per round inside the turn, the bytes
// the resume saves rewrite, and the whole prompt estimate of each round (the context guard with
// its trims, then the usage estimate of the request) replayed over the conversations the turn
// weighed, with the count cache and with the plain tokenizer. And a burst of 200 sub-agents
// under a limit of 4: threads, memory and the time until all have finished.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent_turn.hpp"
#include "agent/message_repair.hpp"
#include "agent/round_request.hpp"
#include "agent/subagent_registry.hpp"
#include "agent/subagent_runtime.hpp"
#include "base/settings.hpp"
#include "common/core/json_write.hpp"
#include "llm/stream_request.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/tokenizer.hpp"
#include "store/chat_ops.hpp"
#include "bench/support/bench_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qyx;

namespace {

fs::path bench_root() { return bench::scratch_dir("turn"); }

// Answers every request with one tool call until `rounds` requests were made, then with text.
std::function<std::string(int)> tool_rounds_then_text(int rounds) {
  return [rounds](int n) {
    std::string body;
    if (n <= rounds)
      body = "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c" + std::to_string(n) +
             "\",\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"f" + std::to_string(n) +
             "\\\"}\"}}]},\"index\":0}]}\n\n";
    else
      body = "data: {\"choices\":[{\"delta\":{\"content\":\"готово\"},\"index\":0}]}\n\n";
    return body + "data: {\"choices\":[],\"usage\":{\"completion_tokens\":5,\"prompt_tokens\":1000}}\n\ndata: [DONE]\n\n";
  };
}

std::uint64_t doc_bytes(store::ChatStore& store, const std::string& id) {
  return store.with_db([&](sqlite3* db) -> std::uint64_t {
    sqlite3_stmt* st = nullptr;
    std::uint64_t n = 0;
    if (sqlite3_prepare_v2(db, "SELECT length(doc) FROM chats WHERE id=?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    return n;
  });
}

// Milliseconds per round of the prompt estimate over `rounds` (each the conversation a round's
// guard receives): the guard's estimate, trim and second estimate, then the usage estimate of
// what is sent, all by `count`.
double estimate_ms_per_round(const std::vector<std::vector<llm::LlmMessage>>& rounds, const llm::TextCounter& count,
                             std::uint64_t context, std::uint64_t out_cap) {
  std::chrono::nanoseconds spent{0};
  std::uint64_t sum = 0;
  for (const auto& conversation : rounds) {
    auto messages = conversation;
    auto t0 = std::chrono::steady_clock::now();
    (void)agent::apply_context_guard(messages, {}, context, out_cap, count);
    spent += std::chrono::steady_clock::now() - t0;
    auto sent = messages;  // the request's own copy, as the turn makes it
    agent::ensure_reasoning_content(sent);
    t0 = std::chrono::steady_clock::now();
    sum += llm::prompt_estimate(sent, {}, count);
    spent += std::chrono::steady_clock::now() - t0;
  }
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(rounds.size());
}

void BM_HundredRoundTurn(benchmark::State& state) {
  ::setenv("QYX_HOME", (bench_root() / "h").c_str(), 1);
  ::setenv("QYX_TRACE", "0", 1);
  ::unsetenv("QYX_MAX_ROUNDS");
  ::unsetenv("QYX_TURN_SOFT_SECS");
  constexpr int kRounds = 100;
  // Code-like lines, the usual shape of a file read.
  std::string result;
  for (int i = 0; result.size() < 50 * 1024; ++i)
    result += "    let value_" + std::to_string(i) + " = compute(\"src/module/file.rs\", " + std::to_string(i) +
              "); // проверка значения\n";
  (void)llm::count_tokens("warm up");
  auto store = store::open_chat_store(base::resolve_data_dir());
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  for (auto _ : state) {
    bench::SseEndpoint ep(tool_rounds_then_text(kRounds));
    const std::string chat_id = store::create_chat(**store, "bench", "").value().id;
    auto [tx, rx] = llm::make_event_channel(64);
    std::jthread drain([rx = std::move(rx)]() mutable {
      while (rx.recv()) {
      }
    });
    agent::TurnArgs a;
    a.llm.api_base = ep.base();
    a.llm.api_key = "k";
    a.llm.model = "m";
    a.llm.context_size = 131072;
    a.llm.max_tokens = 8192;
    a.system_prompt = "SYS";
    a.history = {{"user", "прочитай все файлы"}};
    a.chat = std::make_shared<agent::ChatHandle>();
    a.chat->chat_id = chat_id;
    a.chat->store = *store;
    a.events = tx;
    tx.reset();

    std::chrono::nanoseconds counting{0};
    std::uint64_t save_bytes = 0, max_doc = 0;
    std::vector<std::vector<llm::LlmMessage>> weighed;  // what each next round's guard receives
    agent::TurnDeps d;
    d.count_tokens = [&](std::string_view t) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto n = llm::count_tokens(t);
      counting += std::chrono::steady_clock::now() - t0;
      return n;
    };
    d.tool_phase = [&](agent::TurnArgs&, agent::TurnState& st, const std::vector<llm::ToolCall>& calls) {
      // The save after the assistant message has just rewritten the document.
      const std::uint64_t doc = doc_bytes(**store, chat_id);
      save_bytes += doc;
      for (const auto& c : calls)
        st.messages.push_back(json{{"role", "tool"}, {"tool_call_id", c.id}, {"content", result}});
      // The end of the round saves once more, with the tool message added.
      save_bytes += doc + result.size() + 64;
      max_doc = std::max(max_doc, doc);
      weighed.push_back(st.messages);
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto r = agent::run_agent_turn(std::move(a), d);
    const auto wall = std::chrono::steady_clock::now() - t0;
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    state.counters["rounds"] = kRounds + 1;
    state.counters["turn_ms"] = std::chrono::duration<double, std::milli>(wall).count();
    // Time in the tokenizer per round of the turn: only the texts the cache did not hold.
    state.counters["tokenizer_ms_per_round"] = std::chrono::duration<double, std::milli>(counting).count() / (kRounds + 1);
    {
      llm::TokenCountCache cache;  // one turn's worth, as the turn's rounds share the process cache
      const std::uint64_t out_cap = agent::output_allowance(8192, std::nullopt, 131072);
      state.counters["estimate_ms_per_round"] = estimate_ms_per_round(weighed, cache.counter(), 131072, out_cap);
      state.counters["estimate_ms_per_round_uncached"] =
          estimate_ms_per_round(weighed, [](std::string_view t) { return llm::count_tokens(t); }, 131072, out_cap);
    }
    state.counters["resume_MB_rewritten"] = static_cast<double>(save_bytes) / (1024.0 * 1024.0);
    state.counters["largest_doc_KB"] = static_cast<double>(max_doc) / 1024.0;
  }
}
BENCHMARK(BM_HundredRoundTurn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 sub-agents spawned at once under a limit of 4, each a one-round turn on the endpoint.
void BM_SubagentBurst(benchmark::State& state) {
  ::setenv("QYX_HOME", (bench_root() / "s").c_str(), 1);
  ::setenv("QYX_TRACE", "0", 1);
  constexpr int kSpawns = 200;
  auto store = store::open_chat_store(base::resolve_data_dir());
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  (void)llm::count_tokens("warm up");
  for (auto _ : state) {
    bench::SseEndpoint ep(tool_rounds_then_text(0));
    static rt::FairSemaphore slots(4);  // outlives the detached threads
    const std::string parent = store::create_chat(**store, "parent", "").value().id;
    const std::size_t threads_before = bench::thread_count();
    const auto rss_before = bench::status_kb("VmRSS");
    std::vector<std::string> ids;
    agent::SubagentSpawnInput in;
    in.parent_chat_id = parent;
    in.store = *store;
    in.prompt = "проверь модуль";
    in.llm.api_base = ep.base();
    in.llm.api_key = "k";
    in.llm.model = "m";
    in.llm.context_size = 32768;
    in.llm.max_tokens = 4096;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t peak_threads = 0;
    std::uint64_t peak_rss = 0;
    for (int i = 0; i < kSpawns; ++i) {
      auto rec = agent::spawn_subagent_entry(in, [](agent::TurnArgs a) { return agent::run_agent_turn(std::move(a)); },
                                             slots);
      if (rec) ids.push_back(rec->id);
      peak_threads = std::max(peak_threads, bench::thread_count());
      peak_rss = std::max(peak_rss, bench::status_kb("VmRSS"));
    }
    const auto spawned_in = std::chrono::steady_clock::now() - t0;
    for (;;) {
      std::size_t finished = 0;
      for (const auto& id : ids)
        if (auto r = agent::subagent_registry().get_subagent(id); r && r->status != "queued" && r->status != "running")
          ++finished;
      peak_threads = std::max(peak_threads, bench::thread_count());
      peak_rss = std::max(peak_rss, bench::status_kb("VmRSS"));
      if (finished == ids.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto drained = std::chrono::steady_clock::now() - t0;
    state.counters["spawned"] = static_cast<double>(ids.size());
    state.counters["spawn_ms"] = std::chrono::duration<double, std::milli>(spawned_in).count();
    state.counters["drain_ms"] = std::chrono::duration<double, std::milli>(drained).count();
    state.counters["peak_extra_threads"] = static_cast<double>(peak_threads - threads_before);
    state.counters["peak_extra_rss_MB"] = static_cast<double>(peak_rss - rss_before) / 1024.0;
  }
}
BENCHMARK(BM_SubagentBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
