// The conversation operations of the turn on large inputs: tool calls written as text in a 1 MB
// answer (with the plain search-again-from-the-start removal as a point of reference), and the
// token-budget trim of a 5,000-message conversation, with the real tokenizer (counting each
// time, and through a count cache that holds the counts already) and with a byte-count
// stand-in that shows the trim's own cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/text_tool_calls.hpp"
#include "agent/trim_messages.hpp"
#include "common/core/strings.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/tokenizer.hpp"

namespace {

constexpr int kBlocks = 1000;

std::string prose(int i, std::size_t bytes) {
  const std::string piece = "Проверяю модуль загрузки " + std::to_string(i) +
                            ": the loader reads src/loader.rs and fails on an empty file. ";
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  out.append(bytes - out.size(), '.');
  return out;
}

// About 1 MB: kBlocks tagged blocks, each after roughly 950 bytes of text.
const std::string& tagged_answer() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < kBlocks; ++i) {
      t += prose(i, 950);
      t += "\n<tool_call>{\"name\":\"read_file\",\"arguments\":{\"path\":\"src/file_" + std::to_string(i) +
           ".rs\"}}</tool_call>\n";
    }
    return t;
  }();
  return text;
}

// About 1 MB: kBlocks calls blocks with one invocation and two parameters each.
const std::string& dsml_answer() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < kBlocks; ++i) {
      t += prose(i, 850);
      t += "\n<｜｜DSML｜｜ calls><｜｜DSML｜｜ invoke name=\"edit_file\"><｜｜DSML｜｜ parameter name=\"path\" "
           "string=\"true\">src/a" + std::to_string(i) +
           ".rs</｜｜DSML｜｜ parameter><｜｜DSML｜｜ parameter name=\"old_string\" string=\"true\">&lt;a&gt;"
           "</｜｜DSML｜｜ parameter></｜｜DSML｜｜ invoke></｜｜DSML｜｜ calls>\n";
    }
    return t;
  }();
  return text;
}

void run_parse(benchmark::State& state, const std::string& answer) {
  std::size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = answer;
    std::vector<qyx::llm::ToolCall> calls;
    state.ResumeTiming();
    qyx::agent::parse_text_tool_calls(text, calls);
    found = calls.size();
    benchmark::DoNotOptimize(text);
  }
  if (found != kBlocks) state.SkipWithError("wrong number of calls");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

void BM_ParseTextToolCalls_Tagged(benchmark::State& state) { run_parse(state, tagged_answer()); }
BENCHMARK(BM_ParseTextToolCalls_Tagged)->Unit(benchmark::kMillisecond);

void BM_ParseTextToolCalls_CallsBlocks(benchmark::State& state) { run_parse(state, dsml_answer()); }
BENCHMARK(BM_ParseTextToolCalls_CallsBlocks)->Unit(benchmark::kMillisecond);

// The removal as first written: find the first block from the start, erase it, trim the whole
// text, search again from the start (bodies are not parsed here, so this is its floor).
void BM_TaggedRemoval_SearchAgainFromStart(benchmark::State& state) {
  const std::string& answer = tagged_answer();
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = answer;
    state.ResumeTiming();
    for (;;) {
      std::size_t open = text.find("<tool_call>");
      if (open == std::string::npos) break;
      std::size_t close = text.find("</tool_call>", open);
      if (close == std::string::npos) break;
      text.erase(open, close + 12 - open);
      text = std::string(qyx::core::trim_unicode(text));
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_TaggedRemoval_SearchAgainFromStart)->Unit(benchmark::kMillisecond);

// 5,000 messages: a system prompt, then user / assistant (with a tool call) / tool rounds.
const std::vector<qyx::llm::LlmMessage>& conversation() {
  static const std::vector<qyx::llm::LlmMessage> messages = [] {
    std::vector<qyx::llm::LlmMessage> m;
    m.push_back({{"role", "system"}, {"content", prose(0, 4000)}});
    for (int i = 1; m.size() < 5000; ++i) {
      m.push_back({{"role", "user"}, {"content", prose(i, 300)}});
      m.push_back({{"role", "assistant"},
                   {"content", prose(i, 500)},
                   {"tool_calls", {{{"id", "call_" + std::to_string(i)}, {"type", "function"}}}}});
      m.push_back({{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i)}, {"content", prose(i, 800)}});
    }
    m.resize(5000);
    return m;
  }();
  return messages;
}

std::string short_digest(const std::vector<std::string>& dropped) {
  return "## Начало отброшенного фрагмента\n" + std::to_string(dropped.size()) + " сообщений";
}

void run_trim(benchmark::State& state, const qyx::agent::TokenCounter& count) {
  const auto& source = conversation();
  std::uint64_t total = 0;
  for (const auto& m : source) total += count(m["content"].get<std::string>());
  const std::uint64_t budget = total / 2;  // about half of the conversation is kept
  std::size_t kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto messages = source;
    state.ResumeTiming();
    qyx::agent::trim_messages_to_budget(messages, budget, count, short_digest);
    kept = messages.size();
    benchmark::DoNotOptimize(messages);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_TrimMessagesToBudget_Tokenizer(benchmark::State& state) {
  run_trim(state, [](std::string_view s) { return qyx::llm::count_tokens(s); });
}
BENCHMARK(BM_TrimMessagesToBudget_Tokenizer)->Unit(benchmark::kMillisecond);

// The same trim when the conversation's counts are in the count cache already, as an earlier
// round of the turn (or the send preparation) left them: run_trim's own sum fills it.
void BM_TrimMessagesToBudget_TokenizerCached(benchmark::State& state) {
  qyx::llm::TokenCountCache cache;
  run_trim(state, cache.counter());
}
BENCHMARK(BM_TrimMessagesToBudget_TokenizerCached)->Unit(benchmark::kMillisecond);

void BM_TrimMessagesToBudget_ByteCounter(benchmark::State& state) {
  run_trim(state, [](std::string_view s) { return s.size() / 4; });
}
BENCHMARK(BM_TrimMessagesToBudget_ByteCounter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
