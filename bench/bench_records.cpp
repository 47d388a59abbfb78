// Reading and writing the chat doc form on a long conversation carried in the doc (2,000
// messages), with nlohmann's own parser on the same text as a point of reference.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "store/chat_record.hpp"

namespace {

using qyx::store::Chat;
using qyx::store::Message;

// Compares writing a long chat as doc text, parsing that text back into a chat, and parsing it
// with nlohmann::json alone. The conversation and its text are each built once, on first use, and
// handed out by reference, the text being made from the conversation. All three benchmarks report
// throughput over the size of that same text, so their figures can be set side by side.
Chat long_chat(std::size_t n) {
  Chat c;
  c.id = "0a1b2c3d";
  c.title = "Рефакторинг модуля загрузки";
  c.project_path = "C:\\work\\project";
  c.created_at = "2024-05-01T10:00:00.123456+00:00";
  c.updated_at = "2024-05-01T12:00:00.654321+00:00";
  c.stats = nlohmann::json{{"turns", n / 2}, {"tokens_in", 123456}, {"tokens_out", 65432}, {"cost", 1.25}};
  c.llm_snapshot = nlohmann::json{{"name", "default"}, {"model", "deepseek-chat"}, {"apiKey", "sk-x"}};
  c.temperature = 0.7;
  c.messages.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Message m;
    m.role = i % 2 ? "assistant" : "user";
    m.ts = "2024-05-01T10:00:00+00:00";
    // Cyrillic, quotes, newlines and tabs are mixed on purpose: JSON must escape the last three,
    // and multibyte text takes a different path from plain ASCII.
    m.content = "Сообщение " + std::to_string(i) +
                ": please look at src/loader.rs and explain why \"load_all\" fails.\n"
                "```rust\nfn load_all(p: &Path) -> Result<Vec<Item>> {\n\tlet s = fs::read_to_string(p)?;\n"
                "\tserde_json::from_str(&s).map_err(|e| anyhow!(\"{e}\"))\n}\n```\n"
                "Затем предложи исправление и тесты для пустого файла и файла с мусором в конце.";
    // Indexes 0, 50 and so on up to 1950 get an image, 40 messages in all, and each of them is a
    // user message because the index is even.
    if (i % 50 == 0) m.images.push_back("data:image/png;base64," + std::string(600, 'A'));
    c.messages.push_back(std::move(m));
  }
  return c;
}

const Chat& chat() {
  static const Chat c = long_chat(2000);
  return c;
}

const std::string& doc() {
  static const std::string d = qyx::store::chat_to_doc(chat());
  return d;
}

void BM_ParseChatDoc(benchmark::State& state) {
  // Fetched before the loop, so that building the fixture on first use is not timed.
  const std::string& d = doc();
  for (auto _ : state) {
    auto c = qyx::store::parse_chat_doc(d);
    if (!c) state.SkipWithError(c.error().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_ParseChatDoc)->Unit(benchmark::kMicrosecond);

void BM_ChatToDoc(benchmark::State& state) {
  const Chat& c = chat();
  // Holds the size of the last text written; the chat is constant, so it stands for every
  // iteration.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string d = qyx::store::chat_to_doc(c);
    bytes = d.size();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ChatToDoc)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseSameText(benchmark::State& state) {
  const std::string& d = doc();
  for (auto _ : state) {
    // The false turns exceptions off: invalid text would give a discarded value instead of a
    // throw. The nullptr means no callback.
    auto v = nlohmann::json::parse(d, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_NlohmannParseSameText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
