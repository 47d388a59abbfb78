// Semantic recall on a 5,000-message chat with 2,000 tool events, through the real embedding
// worker on the fixture model: the first call (every candidate embedded), the unchanged call
// (only the query embedded; p50 of repeated calls) beside its floor — one embed_via_worker
// call of the query plus reading, parsing and rewriting that chat's index file — and the
// rewrite of a 1,600-entry index file (bytes, time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "embed/context_recall.hpp"
#include "embed/embed_client.hpp"
#include "embed/model_cache.hpp"
#include "embed/model_hub.hpp"
#include "embed/onnx_session.hpp"
#include "store/context_index_file.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/model_hub.hpp"

namespace fs = std::filesystem;
using namespace qyx;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The median milliseconds of `n` calls.
template <class F>
double p50_ms(F&& f, int n) {
  // One sample is kept per call, so a single slow run moves the median little. The result of `f`
  // is dropped, and a failing call is timed like any other.
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(ms_since(t0));
  }
  return bench::percentiles(std::move(t)).p50;
}

// Deterministic filler text, the same on each run: sentence(1, 2) takes words 7 and 10 and gives
// "client1 thread2". The word depends on i modulo 16 and the number on i modulo 97, so texts of
// equal length repeat every 1552 values of i.
std::string sentence(std::size_t i, std::size_t words) {
  static const char* kWords[] = {"index", "worker", "chunk", "vector", "recall", "query", "server", "client",
                                 "module", "symbol", "thread", "buffer", "parser", "schema", "report", "folder"};
  std::string s;
  for (std::size_t w = 0; w < words; ++w) {
    if (!s.empty()) s.push_back(' ');
    s += kWords[(i * 7 + w * 3) % 16];
    s += std::to_string((i + w) % 97);
  }
  return s;
}

}  // namespace

int main() {
  // Line buffering lets each result line appear as soon as it is printed, even into a pipe; it has
  // to be set before the first output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path scratch = bench::scratch_dir("recall_bench");
  // The final 0 in the setenv below keeps a library path the caller already exported, while the
  // later settings overwrite theirs.
  const std::string lib = (fs::path(testing::server_bin()).parent_path() / embed::kOnnxRuntimeLibName).string();
  ::setenv(embed::kOnnxRuntimeLibEnv, lib.c_str(), 0);
  ::setenv("QYX_HOME", (scratch / "home").c_str(), 1);
  ::setenv("QYX_DIAG_LOG", "/dev/null", 1);
  ::setenv("QYX_TRACE", "0", 1);
  ::unsetenv("QYX_EMBED_WORKER");
  ::unsetenv("QYX_EMBED_CHILD");
  // Lives until main returns, so its address stays valid for the whole run.
  testing::ModelHub hub(testing::embed_fixture_dir("plain"));
  ::setenv(embed::kEmbedCacheEnv, (scratch / "cache").c_str(), 1);
  ::setenv(embed::kEmbedHubEnv, hub.base_url().c_str(), 1);
  // Has to be set before the first embed call, the warm-up below.
  embed::embed_worker_state().program = testing::server_bin();
  // One-time start-up costs are paid here and stay out of the first call's figure; a worker that
  // cannot embed ends the run early.
  if (auto warm = embed::embed_via_worker({"warm up"}); !warm) {
    std::fprintf(stderr, "worker: %s\n", warm.error().c_str());
    return 1;
  }

  store::Chat chat;
  chat.id = "bench-chat";
  for (std::size_t i = 0; i < 5000; ++i)
    chat.messages.push_back({.role = i % 2 ? "assistant" : "user", .content = sentence(i, 40)});
  // At 60 words against 40, no preview equals a message text.
  for (std::size_t i = 0; i < 2000; ++i)
    chat.tool_events.push_back(json{{"kind", "result"}, {"name", "read_file"}, {"preview", sentence(i + 9000, 60)}});
  const std::string query = "worker recall vector index";

  auto t0 = Clock::now();
  json first = embed::index_chat_context(chat, query, 6);
  const double first_ms = ms_since(t0);
  // Used as the path of a file, whatever the function's name suggests. It exists only after the
  // call above, and file_size throws if it is missing.
  const fs::path file = store::context_index_dir(chat.id);
  std::printf("first call      %8.1f ms  source %s, %zu entries, %zu chunks, file %ju bytes\n", first_ms,
              first["source"].get<std::string>().c_str(), first["indexed"].get<std::size_t>(), first["chunks"].size(),
              static_cast<std::uintmax_t>(fs::file_size(file)));

  // Chat and query must stay exactly as in the first call, or this would no longer time the
  // unchanged case.
  const double unchanged = p50_ms([&] { (void)embed::index_chat_context(chat, query, 6); }, 21);
  const double embed_one = p50_ms([&] { (void)embed::embed_via_worker({query}); }, 21);
  // Writes back what it parsed, so later reads find the same entries. If parsing fails, the sample
  // covers only the read and the parse.
  const double file_rw = p50_ms(
      [&] {
        auto text = core::read_file(file);
        auto parsed = store::parse_index_file(text.value_or(""));
        if (parsed) (void)store::write_index_file(file, *parsed);
      },
      21);
  std::printf("unchanged call  %8.2f ms p50 | floor: embed_via_worker(query) %.2f ms + file read/parse/write %.2f ms = %.2f ms\n",
              unchanged, embed_one, file_rw, embed_one + file_rw);

  // A full index: 1,600 entries with vectors of the model's width.
  auto parsed = store::parse_index_file(core::read_file(file).value_or(""));
  // An empty index would make the modulo below divide by zero.
  if (!parsed || parsed->entries.empty()) return 1;
  store::IndexFile full = *parsed;
  while (full.entries.size() < 1600) {
    // The modulus is the original count, so copies cycle through the original entries: with 400 of
    // them, entry 400 copies entry 0 and becomes "x400". Vectors are kept, while id and hash are
    // made new for each copy.
    store::IndexEntry e = full.entries[full.entries.size() % parsed->entries.size()];
    e.id = "x" + std::to_string(full.entries.size());
    e.hash = embed::chunk_hash(e.id);
    full.entries.push_back(std::move(e));
  }
  const fs::path big = scratch / "full.json";
  // Has to run before the read timing, which needs this file.
  const double write_ms = p50_ms([&] { (void)store::write_index_file(big, full); }, 11);
  const double read_ms = p50_ms([&] { (void)store::parse_index_file(core::read_file(big).value_or("")); }, 11);
  std::printf("1600-entry file %8ju bytes, %zu floats a vector: rewrite %.2f ms p50, read+parse %.2f ms p50\n",
              static_cast<std::uintmax_t>(fs::file_size(big)), full.entries[0].vec.size(), write_ms, read_ms);
  embed::end_embed_worker();
  return 0;
}
