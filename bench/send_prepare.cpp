// The send preparation's work on long chats: the tool list counted twice and every message of
// the history counted for its budgeted selection, at 1k / 5k / 20k messages, with and without
// the per-message count cache; the transcript of a 10,000-message drop; and the wait for the
// client's MCP catalogue while the client keeps "loading".
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

#include "agent/agent_turn.hpp"
#include "agent/mcp_catalog.hpp"
#include "bench/support/bench_support.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/json_write.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/tokenizer.hpp"
#include "runner/compaction.hpp"
#include "runner/history_select.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

std::vector<store::Message> chat_of(std::size_t n) {
  std::vector<store::Message> m;
  m.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string text = (i % 2 ? "Ответ: правка src/module_" : "Исправь функцию parse в src/module_") + std::to_string(i) +
                       ".rs, ошибка E0432 на строке " + std::to_string(i * 7) + ". ";
    while (text.size() < 600) text += "Подробности шага и вывод команды cargo build --release. ";
    m.push_back({i % 2 ? "assistant" : "user", std::move(text), "", {}, std::nullopt});
  }
  return m;
}

const std::string& tool_list_json() {
  static const std::string text = [] {
    auto build = agent::tool_list_builder(agent::ToolListSources{catalog::tool_registry()});
    // No window given: the setting's own schema budget, as for an endpoint of unknown size.
    return build(nullptr, {}, {"core", "code", "git", "mcp", "web"}, {}, 0)->text;
  }();
  return text;
}

void BM_SendPrepare(benchmark::State& state) {
  const auto messages = chat_of(static_cast<std::size_t>(state.range(0)));
  const bool cached = state.range(1) != 0;
  const std::string& tools = tool_list_json();
  llm::TokenCountCache cache;
  const agent::TokenCounter counter = cached ? cache.counter() : agent::TokenCounter(llm::count_tokens);
  for (auto _ : state) {
    std::size_t tool_tokens = llm::count_tokens(tools);
    tool_tokens += llm::count_tokens(tools);  // the generation measures the list again
    auto pick = runner::select_history_messages(messages, 0, 1'000'000'000, counter);
    benchmark::DoNotOptimize(tool_tokens);
    benchmark::DoNotOptimize(pick);
  }
  state.counters["messages"] = static_cast<double>(messages.size());
}
BENCHMARK(BM_SendPrepare)
    ->ArgsProduct({{1000, 5000, 20000}, {0, 1}})
    ->ArgNames({"messages", "cache"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_DropTranscript10000(benchmark::State& state) {
  const auto messages = chat_of(10000);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& m : messages) entries.emplace_back(m.role, m.content);
  for (auto _ : state) {
    const std::string transcript = runner::compact_transcript(entries);
    benchmark::DoNotOptimize(transcript);
  }
}
BENCHMARK(BM_DropTranscript10000)->Unit(benchmark::kMillisecond);

// A desktop client whose MCP servers never finish starting.
class AlwaysLoading : public hub::HubDispatch {
 public:
  std::expected<json, std::string> dispatch_job(std::string_view, const json&, std::uint64_t, std::stop_token) override {
    ++jobs;
    return json{{"loading", true}, {"servers", {{{"name", "slow"}, {"enabled", true}, {"tools", json::array()}}}}};
  }
  std::atomic<int> jobs{0};
};

void BM_LocalMcpCatalogAlwaysLoading(benchmark::State& state) {
  auto hub = std::make_shared<AlwaysLoading>();
  for (auto _ : state) benchmark::DoNotOptimize(agent::load_local_mcp_catalog(hub));
  state.counters["jobs_per_call"] = static_cast<double>(hub->jobs.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LocalMcpCatalogAlwaysLoading)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
