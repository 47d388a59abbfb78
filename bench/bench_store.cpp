// Opening a chat database of an earlier version: 10,000 chats whose documents still carry their
// messages, all moved into rows by the migration, the summary columns filled (the search index
// is then built in the background, which the closing of the store stops: the opening is timed
// without the closing, which is reported as close_ms); and save_chat.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store/chat_ops.hpp"
#include "store/chat_store.hpp"
#include "bench/support/bench_support.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kChats = 10000;
constexpr int kMessagesPerChat = 6;

fs::path make_template(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path db_path = dir / "chats.sqlite3";
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL;"
               "CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, project TEXT NOT NULL DEFAULT '',"
               " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, doc TEXT NOT NULL);"
               "CREATE TABLE messages (chat_id TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT NOT NULL,"
               " content TEXT NOT NULL, ts TEXT NOT NULL DEFAULT '', PRIMARY KEY (chat_id, seq));"
               "BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO chats(id,title,created_at,updated_at,doc) VALUES(?1,'t','t','t',?2)", -1, &ins,
                     nullptr);
  for (int c = 0; c < kChats; ++c) {
    std::string id = "c" + std::to_string(c);
    std::string doc = R"({"id":")" + id + R"(","title":"t","created_at":"t","updated_at":"t","messages":[)";
    for (int m = 0; m < kMessagesPerChat; ++m) {
      if (m) doc += ",";
      doc += R"({"role":")" + std::string(m % 2 ? "assistant" : "user") +
             R"(","content":"message text of a reasonable length, about a line or two of a chat","ts":"2026-01-01T00:00:00+00:00","images":[]})";
    }
    doc += "]}";
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, doc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return db_path;
}

void BM_OpenChatStoreMigrating10kChats(benchmark::State& state) {
  fs::path root = qyx::bench::scratch_dir("store");
  fs::path tmpl = make_template(root / "template");
  fs::path work = root / "work";
  double close_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy_file(tmpl, work / "chats.sqlite3");
    state.ResumeTiming();
    auto store = qyx::store::open_chat_store(work);
    benchmark::DoNotOptimize(store);
    // The closing (the background build stopping, the last checkpoint) is timed on its own.
    state.PauseTiming();
    auto c0 = std::chrono::steady_clock::now();
    store = std::unexpected(std::string());
    close_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
    state.ResumeTiming();
  }
  state.counters["close_ms"] = close_ms / static_cast<double>(state.iterations());
  state.counters["chats"] = kChats;
  state.counters["messages"] = kChats * kMessagesPerChat;
  fs::remove_all(root);
}
BENCHMARK(BM_OpenChatStoreMigrating10kChats)->Unit(benchmark::kMillisecond)->Iterations(3);

// A full save rewrites the row and every message row in one transaction; the search index's
// entries are compared and only the changed ones written (range(0) = 1: one new message a save).
void BM_SaveChat2000Messages(benchmark::State& state) {
  fs::path root = qyx::bench::scratch_dir("save");
  auto store = *qyx::store::open_chat_store(root);
  auto chat = qyx::store::create_chat(*store, "bench", "").value();
  for (int i = 0; i < 2000; ++i) {
    qyx::store::Message m;
    m.role = i % 2 ? "assistant" : "user";
    m.content = std::string(400, static_cast<char>('a' + i % 26));
    m.ts = "2026-01-01T00:00:00+00:00";
    chat.messages.push_back(std::move(m));
  }
  const bool grow = state.range(0) == 1;
  for (auto _ : state) {
    if (grow) chat.messages.push_back(qyx::store::Message{"user", "one more message of the chat", "2026-01-02T00:00:00+00:00", {}, {}});
    benchmark::DoNotOptimize(qyx::store::save_chat(*store, chat));
  }
  store.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_SaveChat2000Messages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
