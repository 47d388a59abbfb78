// Export of a chat holding 50 MB of images as a ZIP (time and peak memory), and the import of a
// folder of 1,000 chat files of the earlier agent into a fresh chat database.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/core/base64.hpp"
#include "runner/chat_markdown.hpp"
#include "store/chat_export.hpp"
#include "store/chat_store.hpp"
#include "store/legacy_import.hpp"
#include "bench/support/bench_support.hpp"

namespace fs = std::filesystem;

namespace {

// Measures the export of a chat full of images to a ZIP and the import of a folder of legacy chat
// files, five iterations each. All that the fixtures put on disk lies under one scratch root,
// created on the first call here, which also points QYX_HOME into it. main makes that call before
// any benchmark runs and removes the tree at the end. The export works on a chat held in memory,
// while the import reads one shared folder into a new database on each iteration.
fs::path bench_root() {
  static const fs::path root = [] {
    fs::path p = qyx::bench::scratch_dir("export");
    ::setenv("QYX_HOME", (p / "home").c_str(), 1);  // keep the server log out of the real home
    return p;
  }();
  return root;
}

// 50 images of 1 MiB of random bytes (as incompressible as real PNG and JPEG data), two a message.
qyx::store::Chat chat_with_images() {
  // The fixed seed gives the same bytes on every run, so ZIP sizes can be compared between runs.
  std::mt19937_64 rng(42);
  qyx::store::Chat c;
  c.id = "bench";
  c.title = "bench";
  for (int m = 0; m < 25; ++m) {
    qyx::store::Message msg;
    msg.role = m % 2 ? "assistant" : "user";
    msg.content = "a message with two pictures";
    for (int k = 0; k < 2; ++k) {
      std::string bytes(1 << 20, '\0');
      // The image size is a multiple of 8, so the 131,072 copies of 8 bytes fill it exactly and
      // the last one stays inside the string.
      for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      msg.images.push_back("data:image/png;base64," + qyx::core::base64_encode(bytes));
    }
    c.messages.push_back(std::move(msg));
  }
  return c;
}

void BM_ExportZip50MBOfImages(benchmark::State& state) {
  const qyx::store::Chat chat = chat_with_images();
  const std::string md = qyx::runner::render_chat_markdown(chat);
  // Taken once the chat and its Markdown are in memory, so that the peak can be read against what
  // the fixture itself holds.
  const double before = static_cast<double>(qyx::bench::status_kb("VmRSS")) / 1024.0;
  std::size_t zip_bytes = 0;
  for (auto _ : state) {
    auto zip = qyx::store::export_chat_zip(chat, md);
    if (!zip) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError(zip.error().text.c_str());
      break;
    }
    zip_bytes = zip->size();
    benchmark::DoNotOptimize(zip->data());
  }
  // Counts the raw image bytes, 50 times 1 MiB an iteration, not the base64 text, which is a third
  // longer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 50 * (1 << 20));
  state.counters["zip_MB"] = static_cast<double>(zip_bytes) / (1024.0 * 1024.0);
  state.counters["rss_before_MB"] = before;
  state.counters["peak_rss_MB"] = qyx::bench::max_rss_mb();
}
BENCHMARK(BM_ExportZip50MBOfImages)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kFiles = 1000;

fs::path legacy_folder() {
  fs::path dir = bench_root() / "legacy";
  // An existing folder is reused as it is, so a change to the generated documents needs a fresh
  // scratch root to take effect.
  if (fs::exists(dir)) return dir;
  fs::create_directories(dir);
  for (int f = 0; f < kFiles; ++f) {
    std::string doc = R"({"id":"legacy-)" + std::to_string(f) + R"(","title":"Chat )" + std::to_string(f) +
                      R"(","created_at":"2024-01-01T00:00:00+00:00","llm_temperature":0.7,"messages":[)";
    for (int m = 0; m < 12; ++m) {
      // A comma before every message but the first keeps the array valid JSON.
      if (m) doc += ',';
      // The test for reasoning comes first, so the roles repeat every six messages: user,
      // assistant, reasoning, assistant, user, reasoning. That makes 4 reasoning messages in each
      // file of 12.
      doc += R"({"role":")" + std::string(m % 3 == 2 ? "reasoning" : m % 2 ? "assistant" : "user") +
             R"(","content":"Сообщение средней длины, строка или две текста обычного чата об устройстве проекта.",)"
             R"("timestamp":"2024-01-01T00:00:00+00:00"})";
    }
    doc += R"(],"kanban":{"columns":[{"id":"todo","name":"Todo"},{"id":"done","name":"Done"}],"cards":[]}})";
    std::ofstream(dir / ("chat-" + std::to_string(f) + ".json"), std::ios::binary) << doc;
  }
  return dir;
}

void BM_ImportLegacy1kFiles(benchmark::State& state) {
  const fs::path dir = legacy_folder();
  int run = 0;
  std::uint64_t imported = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new database each time keeps an import from meeting the chats of the one before. Opening
    // it is not timed, but the store goes out of scope with the clock running.
    auto store = qyx::store::open_chat_store(bench_root() / ("db" + std::to_string(run++)));
    if (!store) {
      state.SkipWithError(store.error().c_str());
      break;
    }
    state.ResumeTiming();
    auto r = qyx::store::import_legacy_chats(dir.string(), **store, false);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    // Keeps the count of the last iteration; a counter below 1,000 means that some files were not
    // imported.
    imported = r->imported;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
  state.counters["imported"] = static_cast<double>(imported);
  state.counters["peak_rss_MB"] = qyx::bench::max_rss_mb();
}
BENCHMARK(BM_ImportLegacy1kFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the scratch tree can be set up first and removed
// last.
int main(int argc, char** argv) {
  bench_root();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error_code, a failed removal does not throw and the exit status stays 0.
  std::error_code ec;
  fs::remove_all(bench_root(), ec);
  return 0;
}
