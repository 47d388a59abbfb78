// Opening chat databases of earlier versions: 10,000 chats whose documents still carry their
// messages, all moved into rows by the migration, the summary columns filled (the search index
// is then built in the background, which the closing of the store stops: the opening is timed
// without the closing, which is reported as close_ms), and 10,000 chats of the version before
// the summary columns with 500,000 messages in rows; and save_chat. Then the real qyx-server
// started on a copy of a store of 10,000 chats / 500,000 messages, the current one and the older
// one: the time from its start to its first answer to /api/ping, with the load beside it
// (QYX_BENCH_SERVER names another server binary, for a before/after figure).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup_tasks.hpp"
#include "llm/profile_store.hpp"
#include "store/chat_ops.hpp"
#include "store/chat_store.hpp"
#include "store/sqlite.hpp"
#include "bench/support/bench_support.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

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

// Opens a copy of the store `tmpl` once an iteration; the closing (the background build
// stopping, the last checkpoint) is timed on its own, as close_ms. A store that does not open
// ends the benchmark with its error.
void time_openings(benchmark::State& state, const fs::path& tmpl, const fs::path& work) {
  double close_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy_file(tmpl, work / "chats.sqlite3");
    state.ResumeTiming();
    auto store = qyx::store::open_chat_store(work);
    if (!store) {
      state.SkipWithError(("the store did not open: " + store.error()).c_str());
      break;
    }
    state.PauseTiming();
    auto c0 = std::chrono::steady_clock::now();
    store = std::unexpected(std::string());
    close_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
    state.ResumeTiming();
  }
  state.counters["close_ms"] = close_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

void BM_OpenChatStoreMigrating10kChats(benchmark::State& state) {
  fs::path root = qyx::bench::scratch_dir("store");
  time_openings(state, make_template(root / "template"), root / "work");
  state.counters["chats"] = kChats;
  state.counters["messages"] = kChats * kMessagesPerChat;
  fs::remove_all(root);
}
BENCHMARK(BM_OpenChatStoreMigrating10kChats)->Unit(benchmark::kMillisecond)->Iterations(3);

// A store of the version before the summary columns, as a long-used copy holds it: 10,000 chats
// with their 500,000 messages in rows. Its opening adds and fills the summary columns, one
// statement over every chat row (the search index is then built in the background, as above).
constexpr int kOlderChats = 10000;
constexpr int kOlderMessagesPerChat = 50;

fs::path make_older_store(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path db_path = dir / "chats.sqlite3";
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL;"
               "CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, project TEXT NOT NULL DEFAULT '',"
               " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, doc TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0,"
               " tag TEXT NOT NULL DEFAULT '', super_mode INTEGER NOT NULL DEFAULT 0,"
               " super_project_path TEXT NOT NULL DEFAULT '');"
               "CREATE INDEX idx_chats_updated ON chats(updated_at DESC);"
               "CREATE TABLE messages (chat_id TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT NOT NULL,"
               " content TEXT NOT NULL, ts TEXT NOT NULL DEFAULT '', images TEXT NOT NULL DEFAULT '[]', sent_content TEXT,"
               " PRIMARY KEY (chat_id, seq));"
               "CREATE TABLE queue (chat_id TEXT NOT NULL, seq INTEGER NOT NULL, text TEXT NOT NULL DEFAULT '',"
               " images TEXT NOT NULL DEFAULT '[]', force INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT '',"
               " PRIMARY KEY (chat_id, seq));"
               "BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* chat = nullptr;
  sqlite3_stmt* msg = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO chats(id,title,project,created_at,updated_at,doc) VALUES(?1,?2,'/srv/p','t','t',?3)", -1,
                     &chat, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO messages(chat_id,seq,role,content,ts) VALUES(?1,?2,?3,?4,'2026-01-01T00:00:00+00:00')",
                     -1, &msg, nullptr);
  for (int c = 0; c < kOlderChats; ++c) {
    const std::string id = "c" + std::to_string(c);
    // A document as a turn leaves it: statistics, a todo list, the state text; no messages.
    std::string doc = R"({"id":")" + id + R"(","title":"chat )" + id +
                      R"(","project_path":"/srv/p","created_at":"t","updated_at":"t","messages":[],"pending":")" +
                      (c % 50 == 0 ? "ждёт ответа" : "") + R"(","todos":[)";
    for (int t = 0; t < 6; ++t)
      doc += std::string(t ? "," : "") + R"({"id":")" + std::to_string(t) + R"(","content":"a step of the plan number )" +
             std::to_string(t) + R"(","status":"completed"})";
    doc += R"(],"state":")" + std::string(600, 's') +
           R"(","stats":{"hit":1200,"miss":300,"out":900,"requests":12,"turns":25,"ctx_used":21000,"ctx_limit":128000}})";
    const std::string title = "chat " + id;
    sqlite3_bind_text(chat, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(chat, 2, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(chat, 3, doc.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(chat);
    sqlite3_reset(chat);
    for (int m = 0; m < kOlderMessagesPerChat; ++m) {
      const std::string content = "message " + std::to_string(m) + " of " + id +
                                  ": a question or an answer of a reasonable length, a line or two of a chat";
      sqlite3_bind_text(msg, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(msg, 2, m);
      sqlite3_bind_text(msg, 3, m % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
      sqlite3_bind_text(msg, 4, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(msg);
      sqlite3_reset(msg);
    }
  }
  sqlite3_finalize(chat);
  sqlite3_finalize(msg);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return db_path;
}

void BM_OpenOlderStore10kChats500kMessages(benchmark::State& state) {
  fs::path root = qyx::bench::scratch_dir("older-store");
  const fs::path tmpl = make_older_store(root / "template");
  time_openings(state, tmpl, root / "work");
  state.counters["chats"] = kOlderChats;
  state.counters["messages"] = kOlderChats * kOlderMessagesPerChat;
  state.counters["file_mb"] = static_cast<double>(fs::file_size(tmpl)) / (1 << 20);
  fs::remove_all(root);
}
BENCHMARK(BM_OpenOlderStore10kChats500kMessages)->Unit(benchmark::kMillisecond)->Iterations(3);

// The one-minute load average of the machine, as /proc/loadavg gives it.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

// The server under test on a copy of the store `tmpl`, once an iteration: the time from its start
// to its first 200 answer to /api/ping (asked every 2 ms), the copy not timed; min_ms and
// median_ms over the iterations.
// The server's home holds `profiles` (an LLM profile file) when given.
void time_first_ping(benchmark::State& state, const fs::path& tmpl, const fs::path& root,
                     const std::optional<fs::path>& profiles = std::nullopt) {
  const char* other = std::getenv("QYX_BENCH_SERVER");
  const fs::path binary = other && *other ? fs::path(other) : fs::path(qyx::testing::server_bin());
  double load = 0;
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path run = root / "run";
    fs::remove_all(run);
    fs::create_directories(run / "d");
    fs::copy_file(tmpl, run / "d" / "chats.sqlite3");
    if (profiles) {
      fs::create_directories(run / "h" / "data");
      fs::copy_file(*profiles, run / "h" / "data" / "llm_profiles.json");
    }
    const int port = qyx::testing::free_port();
    auto env = qyx::testing::isolated_env(run, port);
    load += load_average();
    const auto t0 = std::chrono::steady_clock::now();
    auto server = qyx::testing::ServerProcess::start(env, {}, binary);
    bool answered = false;
    while (server && !answered && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(120)) {
      answered = qyx::testing::http_request(port, "GET", "/api/ping").status == 200;
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
    times.push_back(ms);
    server.reset();
    state.ResumeTiming();
    if (!answered) {
      state.SkipWithError("the server did not answer /api/ping");
      break;
    }
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["min_ms"] = times.front();
    state.counters["median_ms"] = times[times.size() / 2];
  }
  state.counters["load"] = load / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["chats"] = kOlderChats;
  state.counters["messages"] = kOlderChats * kOlderMessagesPerChat;
}

// One active LLM profile in the home QYX_HOME names, as a server in use has.
bool write_profile() {
  qyx::llm::Profile local;
  local.name = "local";
  local.apiBase = "http://127.0.0.1:9/v1";
  return qyx::llm::save_llm_profiles({{local}, "local"}).has_value();
}

// Its chats have no LLM snapshot yet: this start gives every one of them one.
void BM_FirstPingOlderStore10kChats500kMessages(benchmark::State& state) {
  fs::path root = qyx::bench::scratch_dir("ping-older-store");
  const fs::path home = root / "home";
  {
    qyx::testing::ScopedEnv at_home("QYX_HOME", home.c_str());
    if (!write_profile()) {
      state.SkipWithError("the LLM profile was not written");
      return;
    }
  }
  time_first_ping(state, make_older_store(root / "template"), root, home / "data" / "llm_profiles.json");
  fs::remove_all(root);
}
BENCHMARK(BM_FirstPingOlderStore10kChats500kMessages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The same store once a server with an LLM profile has opened it: migrated, its search index
// built and its start-up passes run (every chat holds its snapshot).
void BM_FirstPingStore10kChats500kMessages(benchmark::State& state) {
  fs::path root = qyx::bench::scratch_dir("ping-store");
  const fs::path tmpl = make_older_store(root / "template");
  const fs::path home = root / "home";
  {
    qyx::testing::ScopedEnv at_home("QYX_HOME", home.c_str());
    if (!write_profile()) {
      state.SkipWithError("the LLM profile was not written");
      return;
    }
    auto store = qyx::store::open_chat_store(tmpl.parent_path());
    if (!store) {
      state.SkipWithError(("the store did not open: " + store.error()).c_str());
      return;
    }
    (*store)->wait_index_build();
    qyx::app::run_startup_passes(**store);
  }
  time_first_ping(state, tmpl, root, home / "data" / "llm_profiles.json");
  fs::remove_all(root);
}
BENCHMARK(BM_FirstPingStore10kChats500kMessages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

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

// The store after an hour of use, as a session left it: 12 project chats of 9 turns, each turn
// saved whole (the user's message, the answer, the turn's tool events: the automatic look-ups'
// records, with code in the index hits and the same project map every turn, and a file read).
// The counters are the store's size per part (dbstat), the log right after the saves and once
// they pause (checkpointed, then started over by one more save), and the text the store holds
// (the messages and the chat documents); ratio is the database and the paused log over that text.
std::string code_lines(int seed, int lines) {
  std::string out;
  for (int l = 0; l < lines; ++l)
    out += "def handle_" + std::to_string(seed) + "_" + std::to_string(l) + "(request, context):\n    value = compute_" +
           std::to_string((seed * 31 + l) % 97) + "(request.items[" + std::to_string(l % 7) + "])\n    return value\n";
  return out;
}

nlohmann::json auto_result(const char* name, const std::string& id, const nlohmann::json& value) {
  return {{"kind", "result"}, {"name", name}, {"auto", true}, {"id", id}, {"ok", true}, {"preview", value.dump()},
          {"ts", "2026-01-01T10:00:00+00:00"}};
}

void add_turn(qyx::store::Chat& chat, int c, int turn, const nlohmann::json& map) {
  using nlohmann::json;
  const std::string ts = "2026-01-01T10:" + std::to_string(10 + turn) + ":00+00:00";
  const int n = c * 100 + turn;
  chat.messages.push_back({"user", "Turn " + std::to_string(turn) + ": where is handle_" + std::to_string(n) + " used, and why?", ts, {}, {}});
  json hits = json::array(), sem = json::array();
  for (int h = 0; h < 5; ++h) {
    hits.push_back({{"path", "src/m" + std::to_string((n + h) % 22) + ".py"}, {"score", 0.5}, {"text", code_lines(n * 5 + h, 12)}});
    sem.push_back({{"file", "src/m" + std::to_string((n + 2 * h) % 22) + ".py"}, {"line", h * 10 + 1}, {"score", 0.4},
                   {"text", code_lines(n * 7 + h, 4)}});
  }
  chat.tool_events.push_back(auto_result("aoci_query", "auto-aoci-" + ts, {{"results", hits}, {"empty", false}}));
  chat.tool_events.push_back(auto_result("semantic_search", "auto-sem-" + ts, {{"results", sem}, {"empty", false}}));
  chat.tool_events.push_back(auto_result("aoci_graph", "auto-map-" + ts, map));
  chat.tool_events.push_back({{"kind", "call"}, {"name", "read_file"}, {"id", "call-" + std::to_string(n)},
                              {"arguments", json{{"path", "src/m" + std::to_string(n % 22) + ".py"}}.dump()}, {"ts", ts}});
  chat.tool_events.push_back({{"kind", "result"}, {"name", "read_file"}, {"id", "call-" + std::to_string(n)}, {"ok", true},
                              {"preview", code_lines(n, 40)}, {"ts", ts}});
  chat.messages.push_back({"assistant", "It is called from src/m" + std::to_string(n % 22) + ".py. " + std::string(1200, 'x'), ts, {}, {}});
  chat.updated_at = ts;
}

double table_mb(sqlite3* db, const char* where) {
  qyx::store::Stmt st(db, std::string("SELECT total(pgsize) FROM dbstat WHERE ") + where);
  return st.ok() && st.step() == SQLITE_ROW ? sqlite3_column_double(st.raw(), 0) / (1 << 20) : -1;
}

void BM_StoreSizesAfterAnHourOfUse(benchmark::State& state) {
  using nlohmann::json;
  json nodes = json::array(), edges = json::array();
  for (int f = 0; f < 22; ++f) {
    const std::string path = "src/m" + std::to_string(f) + ".py";
    nodes.push_back({{"file", path}, {"id", "f:" + path}, {"kind", "file"}, {"label", "m" + std::to_string(f) + ".py"}, {"path", path}});
    for (int s = 0; s < 30; ++s) {
      const std::string id = "s:" + path + ":" + std::to_string(s * 3) + ":handle_" + std::to_string(f * 30 + s);
      nodes.push_back({{"file", path}, {"id", id}, {"kind", "fn"}, {"label", "handle_" + std::to_string(f * 30 + s)}, {"line", s * 3},
                       {"path", path + "#handle_" + std::to_string(f * 30 + s)}});
      edges.push_back({{"from", "f:" + path}, {"kind", "defines"}, {"to", id}});
    }
  }
  const json map = {{"edges", edges}, {"mode", "symbols"}, {"nodes", nodes}, {"ok", true}, {"source", "project_map"}};
  for (auto _ : state) {
    state.PauseTiming();
    fs::path root = qyx::bench::scratch_dir("sizes");
    auto store = *qyx::store::open_chat_store(root);
    state.ResumeTiming();
    for (int c = 0; c < 12; ++c) {
      auto chat = qyx::store::create_chat(*store, "project chat " + std::to_string(c), "/srv/project").value();
      for (int turn = 0; turn < 9; ++turn) {
        add_turn(chat, c, turn, map);
        benchmark::DoNotOptimize(qyx::store::save_chat(*store, chat));
      }
    }
    state.PauseTiming();
    const fs::path db_path = store->db_path();
    const fs::path wal = db_path.string() + "-wal";
    const double wal_mb = static_cast<double>(fs::file_size(wal)) / (1 << 20);
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // The log once the saves pause: copied whole, then started over by the next save.
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);  // reads the log's header first
    for (bool full = false; !full;) {
      int log = -1, copied = -1;
      full = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK && log == copied;
    }
    auto last = qyx::store::create_chat(*store, "one more", "").value();
    benchmark::DoNotOptimize(qyx::store::save_chat(*store, last));
    state.counters["wal_after_checkpoint_mb"] = static_cast<double>(fs::file_size(wal)) / (1 << 20);
    state.counters["chats_mb"] = table_mb(db, "name IN ('chats','sqlite_autoindex_chats_1','idx_chats_updated')");
    state.counters["messages_mb"] = table_mb(db, "name IN ('messages','sqlite_autoindex_messages_1')");
    state.counters["index_mb"] = table_mb(db, "name LIKE 'search%' OR name LIKE 'idx_search%'");
    state.counters["db_mb"] = table_mb(db, "1");
    state.counters["wal_mb"] = wal_mb;
    double text_mb = 0;
    {
      qyx::store::Stmt st(db, "SELECT (SELECT total(length(CAST(content AS BLOB))) FROM messages)"
                              " + (SELECT total(length(CAST(doc AS BLOB))) FROM chats)");
      if (st.ok() && st.step() == SQLITE_ROW) text_mb = sqlite3_column_double(st.raw(), 0) / (1 << 20);
      qyx::store::Stmt n(db, "SELECT COUNT(*) FROM search_keys");
      if (n.ok() && n.step() == SQLITE_ROW) state.counters["index_entries"] = static_cast<double>(n.int64(0));
    }
    state.counters["text_mb"] = text_mb;
    state.counters["ratio"] = (state.counters["db_mb"] + state.counters["wal_after_checkpoint_mb"]) / text_mb;
    sqlite3_close(db);
    store.reset();
    fs::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreSizesAfterAnHourOfUse)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// SQLite as the server runs it.
int main(int argc, char** argv) {
  (void)qyx::store::configure_sqlite_process();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
