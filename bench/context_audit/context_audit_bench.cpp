// The context audit's costs: one round's audit of a 5k-message chat with ~220 tool definitions,
// with the count cache cold and warm, beside the round's own prompt estimate and context guard
// over the same request; the report over a full 8 MiB audit file; audit lines written with 16
// chats generating at once; the knowledge section over a 50 MB knowledge.jsonl; and the memory
// the prefix registry holds after 10k chats of 500 messages.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/round_request.hpp"
#include "base/settings.hpp"
#include "bench/support/bench_support.hpp"
#include "context/context_audit.hpp"
#include "context/context_audit_log.hpp"
#include "context/context_audit_report.hpp"
#include "context/knowledge.hpp"
#include "llm/stream_request.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/tokenizer.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qyx;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the monotonic clock, so a change of the system time cannot distort a figure, and returns
// fractional milliseconds, so spans shorter than one still show.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Each benchmark calls this first with its own tag, so that its files lie apart from those the
// others write. The final argument 1 replaces a value already set. It has to run before any thread
// is started, because setenv must not race with reads of the environment.
void use_home(const char* tag) {
  ::setenv("QYX_HOME", (bench::scratch_dir("context-audit") / tag).c_str(), 1);
  ::setenv("QYX_TRACE", "0", 1);
}

// The limits 1000000 and 8192 are repeated as literals in the context guard call of BM_AuditRound.
// Change them together, or the audit and the estimate no longer work with the same limits.
llm::LlmSettings settings() {
  llm::LlmSettings s;
  s.api_base = "http://127.0.0.1:1/v1";
  s.model = "m";
  s.context_size = 1000000;
  s.max_tokens = 8192;
  return s;
}

// ~220 definitions, ~50 KB of compact JSON.
std::vector<json> tool_defs() {
  std::vector<json> tools;
  for (int i = 0; i < 220; ++i)
    tools.push_back(json{{"type", "function"},
                         {"function",
                          {{"name", "tool_" + std::to_string(i)},
                           {"description", "Читает и меняет файлы проекта, вариант " + std::to_string(i) + "."},
                           {"parameters",
                            {{"type", "object"},
                             {"properties", {{"path", {{"type", "string"}, {"description", "путь к файлу"}}},
                                             {"limit", {{"type", "integer"}}}}},
                             {"required", {"path"}}}}}}});
  return tools;
}

// A system prompt, then user, assistant and tool messages of varied length.
std::vector<json> conversation(std::size_t n, int seed) {
  std::vector<json> m;
  m.push_back(json{{"role", "system"}, {"content", std::string(6000, 's') + " системный промпт"}});
  // The system message is the first of the n, so this adds n - 1 more. The seed goes into every
  // tag, which keeps the texts added here different between conversations built with different
  // seeds.
  for (std::size_t i = 1; i < n; ++i) {
    const std::string tag = std::to_string(seed) + "-" + std::to_string(i);
    // After the system prompt the order is assistant (i = 1), tool (i = 2), user (i = 3), then the
    // same again. Assistant padding runs from 200 to 599 letters.
    switch (i % 3) {
      case 0: m.push_back(json{{"role", "user"}, {"content", "вопрос " + tag + " про модуль загрузки"}}); break;
      case 1: m.push_back(json{{"role", "assistant"}, {"content", "ответ " + tag + ": " + std::string(200 + i % 400, 'a')}}); break;
      default: {
        std::string body;
        // Between 8 and 27 lines: i = 2 gives 10, i = 5 gives 13.
        for (int k = 0; k < 8 + int(i % 20); ++k) body += "    let v" + std::to_string(k) + " = f(\"" + tag + "\");\n";
        m.push_back(json{{"role", "tool"}, {"tool_call_id", "c" + tag}, {"content", body}});
      }
    }
  }
  return m;
}

void BM_AuditRound(benchmark::State& state) {
  use_home("round");
  const auto tools = tool_defs();
  auto messages = conversation(5000, 1);
  (void)llm::count_tokens("warm up");
  // The count_tokens call ahead of the loop keeps any first-use cost of the tokenizer out of the
  // cold figure.
  for (auto _ : state) {
    // Emptied so that the first audit has to count every text; the counts it leaves behind are
    // what make the second one warm.
    llm::message_token_cache().clear();
    auto t0 = Clock::now();
    auto h = context::audit_context_request(std::string("bench-round"), 1, settings(), messages, tools);
    const double cold = ms_since(t0);
    // Both this call and the append below fall between the two timed spans, so neither is part of
    // a figure.
    context::record_context_cache_usage(h, json{{"prompt_tokens", 1000}, {"prompt_cache_hit_tokens", 900}});
    // The second audit sees the earlier request plus one message, as a following round would:
    // 5,001 messages, of which one is new.
    messages.push_back(json{{"role", "user"}, {"content", "следующий раунд"}});
    t0 = Clock::now();
    (void)context::audit_context_request(std::string("bench-round"), 2, settings(), messages, tools);
    const double warm = ms_since(t0);
    // The round's own estimate over the same request, with the same warm cache.
    auto counter = llm::cached_counter();
    // The guard gets a copy, so messages stays as it was, and the copying is done before the clock
    // restarts.
    auto sent = messages;
    t0 = Clock::now();
    (void)agent::apply_context_guard(sent, tools, 1000000, 8192, counter);
    benchmark::DoNotOptimize(llm::prompt_estimate(sent, tools, counter));
    const double estimate = ms_since(t0);
    state.counters["audit_cold_ms"] = cold;
    state.counters["audit_warm_ms"] = warm;
    state.counters["round_estimate_warm_ms"] = estimate;
    state.counters["tools_json_KB"] = double(json(tools).dump().size()) / 1024.0;
  }
}
// One iteration, because each pass overwrites the counters and leaves messages one longer. The
// figures to read are the counters; the benchmark's own time covers the whole pass.
BENCHMARK(BM_AuditRound)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportOnFullFile(benchmark::State& state) {
  use_home("report");
  fs::create_directories(base::resolve_data_dir());
  {
    // Real entries: audits of small requests in 50 chats, until the file is at the limit.
    const auto tools = tool_defs();
    std::vector<json> small = conversation(30, 2);
    std::uint64_t round = 0;
    // The existence test must come first, since file_size throws for a missing file. The size is
    // checked once per pass, after both an audit and its usage have been recorded.
    while (!fs::exists(context::context_audit_path()) || fs::file_size(context::context_audit_path()) < context::kAuditRotateBytes) {
      ++round;
      // Rounds are dealt out over chat-0 to chat-49, so rounds 7, 57 and 107 all go to chat-7, the
      // chat asked for below.
      auto h = context::audit_context_request("chat-" + std::to_string(round % 50), round, settings(), small, tools);
      context::record_context_cache_usage(h, json{{"prompt_tokens", 1000}, {"prompt_tokens_details", {{"cached_tokens", 400}}}});
    }
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Without a chat id here, then for a single chat below; each call has its own clock start.
    json all = context::context_audit_report(std::nullopt, 20);
    state.counters["report_ms"] = ms_since(t0);
    t0 = Clock::now();
    json one = context::context_audit_report(std::string("chat-7"), 200);
    state.counters["report_one_chat_ms"] = ms_since(t0);
    benchmark::DoNotOptimize(all);
    benchmark::DoNotOptimize(one);
  }
  state.counters["file_MB"] = double(fs::file_size(context::context_audit_path())) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ReportOnFullFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixteenChatsAtOnce(benchmark::State& state) {
  use_home("append");
  const auto tools = tool_defs();
  constexpr int kChats = 16, kRounds = 200;
  for (auto _ : state) {
    std::vector<std::vector<json>> convs;
    for (int c = 0; c < kChats; ++c) convs.push_back(conversation(40, 10 + c));
    (void)context::audit_context_request(std::string("warm"), 1, settings(), convs[0], tools);
    // Started after the conversations are built and one audit has been made, so only the threads'
    // work and their creation are timed.
    const auto t0 = Clock::now();
    {
      // The jthread destructors join at the end of this block, so ms is read only after every chat
      // has finished.
      std::vector<std::jthread> threads;
      for (int c = 0; c < kChats; ++c)
        threads.emplace_back([&, c] {
          // Each thread extends its own copy, from 40 messages to 240 by round 200. The shared
          // convs and tools are only read, and c is captured by value because the loop goes on
          // changing it.
          auto messages = convs[c];
          for (int r = 1; r <= kRounds; ++r) {
            messages.push_back(json{{"role", "user"}, {"content", "раунд " + std::to_string(r)}});
            auto h = context::audit_context_request("chat-" + std::to_string(c), r, settings(), messages, tools);
            context::record_context_cache_usage(h, json{{"prompt_tokens", 1000}, {"prompt_cache_hit_tokens", 500}});
          }
        });
    }
    const double ms = ms_since(t0);
    // Two lines a round, the audit and its usage: 2 * 16 * 200 = 6,400. If that took 800 ms, it
    // would be 8,000 lines and 4,000 audits per second.
    state.counters["lines_per_s"] = 2.0 * kChats * kRounds / (ms / 1000.0);
    state.counters["audits_per_s"] = double(kChats * kRounds) / (ms / 1000.0);
  }
}
BENCHMARK(BM_SixteenChatsAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KnowledgeOnFiftyMegabytes(benchmark::State& state) {
  use_home("knowledge");
  fs::create_directories(base::resolve_data_dir());
  {
    // The stream lives in its own block so that it is flushed and closed before the section is
    // built. It does not create directories, hence the call above.
    std::ofstream out(context::knowledge_path());
    std::size_t bytes = 0;
    for (int i = 0; bytes < 50u * 1000 * 1000; ++i) {
      const std::string line = json{{"tags", "deploy, сборка " + std::to_string(i % 97)},
                                    {"text", "заметка " + std::to_string(i) + ": сервер собирается через cmake и ninja, "
                                                                              "тесты запускаются ctest; порт 47801"},
                                    {"ts", "2025-01-01T00:00:00+00:00"}}
                                   .dump() + "\n";
      out << line;
      bytes += line.size();
    }
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Every note contains three words of this question, "сервер", "через" and "cmake", so no
    // record can be told apart by them.
    const std::string s = context::build_knowledge_section("как собрать сервер через cmake?");
    state.counters["section_ms"] = ms_since(t0);
    state.counters["section_chars"] = double(s.size());
  }
  state.counters["file_MB"] = double(fs::file_size(context::knowledge_path())) / (1000.0 * 1000.0);
}
BENCHMARK(BM_KnowledgeOnFiftyMegabytes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrefixRegistryMemory(benchmark::State& state) {
  use_home("registry");
  constexpr int kChats = 10000, kMessages = 500;
  std::vector<json> messages;
  for (int i = 0; i < kMessages; ++i) messages.push_back(json{{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
  for (auto _ : state) {
    // Taken as a baseline, because benchmarks run earlier in the same process may have left
    // fingerprints; only differences are reported.
    const auto before = context::prefix_registry_figures();
    const double rss0 = double(bench::status_kb("VmRSS")) / 1024.0;
    const auto t0 = Clock::now();
    for (int c = 0; c < kChats; ++c) {
      // A prefix starts at the first message, so changing it alone makes every prefix of this chat
      // differ from those of the others. The one vector is reused, which keeps 10,000
      // conversations out of the memory figure.
      messages[0]["content"] = "m0-" + std::to_string(c);  // each chat its own first message
      (void)context::audit_context_request("reg-" + std::to_string(c), 1, settings(), messages, {});
    }
    state.counters["audit_ms_each"] = ms_since(t0) / kChats;
    const auto after = context::prefix_registry_figures();
    // Growth of the whole process, so it can include more than the registry.
    state.counters["rss_growth_MB"] = double(bench::status_kb("VmRSS")) / 1024.0 - rss0;
    state.counters["fingerprints_M"] = double(after.fingerprints - before.fingerprints) / 1e6;
    // Counts 8 bytes per fingerprint and no container overhead: 5 million would be about 38.1 MB.
    // Compare it with the resident growth above.
    state.counters["fingerprint_payload_MB"] = 8.0 * double(after.fingerprints - before.fingerprints) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_PrefixRegistryMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
