// Search and list over a large chat store: 10,000 chats, 500,000 messages, 50,000 tool events and
// 10,000 queued prompts, written as an older build wrote them (no search index), then opened
// again so that the index is built in the background. Prints the build's rate and the database
// size without and with the index; p50/p95 of search_chats for frequent, rare, absent and
// two-character needles, on the index and on the scan, against ripgrep (rg -c -i) over the same
// message texts one a line; GET /api/search on loopback against the direct call; list_chats,
// count_pending_chats and GET /api/chats; the meta view of a chat of 10,000 messages against the
// whole chat's load; how long a save_chat made meanwhile waits for the store's lock.
//
//   bench_search [--runs N] [--keep]   (--keep leaves the database behind and prints its path)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "common/core/json_write.hpp"
#include "common/net/http_client.hpp"
#include "common/net/http_server.hpp"
#include "common/core/time.hpp"
#include "store/chat_lists.hpp"
#include "store/chat_ops.hpp"
#include "store/chat_record.hpp"
#include "store/chat_search.hpp"
#include "store/sqlite.hpp"
#include "bench/support/bench_support.hpp"

namespace fs = std::filesystem;
using namespace qyx::store;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kChats = 10000;
constexpr int kMessagesPerChat = 50;
constexpr int kToolEventsPerChat = 5;
constexpr int kQueuePerChat = 1;

const char* kWords[] = {
    "функция", "модуль", "ошибка", "сборка", "тест", "файл", "путь", "запрос", "ответ", "проверить", "исправить",
    "добавить", "handler", "config", "parser", "index", "build", "cargo", "return", "error", "value", "struct",
    "async", "await", "Result", "Option", "вызов", "строка", "список", "данные", "сервер", "клиент", "поток",
    "очередь", "match", "impl", "trait", "src/lib.rs", "main.rs", "—", "это", "и", "в", "на", "не", "что",
};

std::string words(std::mt19937& rng, int n) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += (i % 13 == 0) ? "\n" : " ";
    s += kWords[pick(rng)];
  }
  return s;
}

std::string at(std::int64_t seconds) {
  return qyx::core::rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + seconds)));
}

// Everything in one transaction: a few seconds instead of minutes. The message texts also go to
// `lines`, one a line, for ripgrep.
void fill(ChatStore& store, std::FILE* lines) {
  store.with_db([&](sqlite3* db) {
    std::mt19937 rng(42);
    (void)exec(db, "BEGIN");
    Stmt chat(db,
              "INSERT INTO chats(id,title,project,created_at,updated_at,doc,pinned,tag,msg_count)"
              " VALUES(?1,?2,?3,?4,?5,?6,?7,'',?8)");
    Stmt msg(db, "INSERT INTO messages(chat_id,seq,role,content,ts,images) VALUES(?1,?2,?3,?4,?5,'[]')");
    Stmt queue(db, "INSERT INTO queue(chat_id,seq,text,images,force,created_at) VALUES(?1,?2,?3,'[]',0,?4)");
    for (int c = 0; c < kChats; ++c) {
      char id[16];
      std::snprintf(id, sizeof id, "%08x", 0x10000000u + static_cast<unsigned>(c));
      Chat rec;
      rec.id = id;
      rec.title = "Чат " + std::to_string(c) + ": " + words(rng, 4);
      rec.project_path = "/home/dev/projects/proj" + std::to_string(c % 40);
      rec.created_at = at(c * 1000);
      rec.updated_at = at(c * 1000 + 999);
      for (int e = 0; e < kToolEventsPerChat; ++e) {
        nlohmann::json args = {{"path", "src/module_" + std::to_string(e) + "/file_" + std::to_string(c) + ".rs"}};
        rec.tool_events.push_back({{"name", e % 2 ? "read_file" : "run_command"},
                                   {"arguments", qyx::core::json_compact(args)},
                                   {"result", words(rng, 50)},
                                   {"ts", at(c * 1000 + e)}});
      }
      chat.reset();
      chat.bind(1, rec.id).bind(2, rec.title).bind(3, rec.project_path).bind(4, rec.created_at).bind(5, rec.updated_at);
      chat.bind(6, chat_to_doc(rec)).bind(7, std::int64_t{c % 50 == 0}).bind(8, std::int64_t{kMessagesPerChat});
      (void)chat.run();
      for (int m = 0; m < kMessagesPerChat; ++m) {
        std::string content = words(rng, 20 + m % 30);
        if ((c * kMessagesPerChat + m) % 997 == 0) content += " редкоеслово";
        if ((c * kMessagesPerChat + m) % 5 == 0) content += " Пятаячасть";
        std::string line = content;
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::fputs(line.c_str(), lines);
        std::fputc('\n', lines);
        msg.reset();
        msg.bind(1, rec.id).bind(2, std::int64_t{m}).bind(3, m % 2 ? "assistant" : "user").bind(4, content);
        msg.bind(5, at(c * 1000 + m * 5));
        (void)msg.run();
      }
      for (int q = 0; q < kQueuePerChat; ++q) {
        queue.reset();
        queue.bind(1, rec.id).bind(2, std::int64_t{q}).bind(3, words(rng, 12)).bind(4, at(c * 1000 + 900 + q));
        (void)queue.run();
      }
    }
    (void)exec(db, "COMMIT");
  });
}

std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// CPU time of the calling thread: steadier than wall time on a busy machine.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <class F>
double ms_of(F&& f) {
  auto t0 = Clock::now();
  f();
  return ms_since(t0);
}

struct Stats {
  double p50, p95, max, min;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto q = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))]; };
  return {q(0.5), q(0.95), v.back(), v.front()};
}

// The load average of the last minute, printed beside the figures it may have slowed.
double load1() {
  double l = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

template <class F>
Stats time_runs(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(ms_since(t0));
  }
  return stats(t);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }

  fs::path root = qyx::bench::scratch_dir("search", keep);
  ::setenv("QYX_HOME", (root / "home").c_str(), 1);  // save_chat logs its failures there
  const fs::path lines_path = root / "messages.txt";
  auto t0 = Clock::now();
  std::uintmax_t plain_bytes = 0;
  {
    auto opened = open_chat_store(root / "data");
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
      return 1;
    }
    std::FILE* lines = std::fopen(lines_path.c_str(), "w");
    fill(**opened, lines);
    std::fclose(lines);
    // As a build without the index leaves it: the rows only.
    (**opened).with_db([](sqlite3* db) {
      return exec(db,
                  "DROP TABLE search_fts; DROP TABLE search_keys; DROP TABLE search_state;"
                  "PRAGMA wal_checkpoint(TRUNCATE); VACUUM;");
    });
  }
  plain_bytes = fs::file_size(root / "data" / "chats.sqlite3");
  std::printf("fixture: %d chats, %d messages, %d tool events, %d queued, built in %.0f ms\n", kChats,
              kChats * kMessagesPerChat, kChats * kToolEventsPerChat, kChats * kQueuePerChat, ms_since(t0));

  // Opening builds the index in the background.
  t0 = Clock::now();
  auto opened = open_chat_store(root / "data");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 1;
  }
  ChatStore& store = **opened;
  const double open_ms = ms_since(t0);
  store.wait_index_build();
  const double build_ms = ms_since(t0);
  std::int64_t entries = store.with_db([](sqlite3* db) {
    Stmt st(db, "SELECT COUNT(*) FROM search_keys");
    return st.step() == SQLITE_ROW ? st.int64(0) : -1;
  });
  store.with_db([](sqlite3* db) { return exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
  const std::uintmax_t indexed_bytes = fs::file_size(store.db_path());
  std::printf("index build: open %.0f ms, built in %.1f s: %lld texts, %.0f texts/s\n", open_ms, build_ms / 1e3,
              static_cast<long long>(entries), static_cast<double>(entries) / (build_ms / 1e3));
  std::printf("database size: %.1f MiB without the index, %.1f MiB with it (x%.2f)\n", plain_bytes / 1048576.0,
              indexed_bytes / 1048576.0, static_cast<double>(indexed_bytes) / static_cast<double>(plain_bytes));
  if (keep) {
    std::printf("database: %s\n", store.db_path().c_str());
    return 0;
  }

  struct Query {
    const char* label;
    const char* text;
    std::size_t limit;
  };
  // "функция" and "handler" are in most messages and tool results; "пятаячасть" in one message
  // of five; "редкоеслово" in one message of 997; "file_4321.rs" only in the tool arguments of
  // one chat; "ош" and "ф" are shorter than a trigram but frequent: the newest texts settle
  // them. "7" is in no message but in titles, paths and tool arguments; "ж", "z", "ё" and "zq"
  // are nowhere: the index's term list gives their candidates.
  const Query queries[] = {{"frequent Cyrillic word", "функция", 30},
                           {"frequent word, upper case", "HANDLER", 30},
                           {"word in 20 % of messages", "ПЯТАЯЧАСТЬ", 50},
                           {"rare word (0.1 %)", "редкоеслово", 30},
                           {"path inside tool arguments", "file_4321.rs", 30},
                           {"absent word", "zqxjvw", 30},
                           {"two characters", "ош", 30},
                           {"one character", "ф", 30},
                           {"rare digit", "7", 30},
                           {"absent Cyrillic letter", "ж", 30},
                           {"absent Latin letter", "z", 30},
                           {"absent letter ё", "ё", 30},
                           {"absent pair", "zq", 30}};
  const int scan_runs = std::max(3, runs / 3);
  std::vector<double> all;
  for (const auto& q : queries) {
    for (auto path : {SearchPath::Auto, SearchPath::Scan}) {
      std::size_t hits = 0;
      bool indexed = false;
      std::vector<double> t, cpu;
      for (int i = 0; i < (path == SearchPath::Scan ? scan_runs : runs); ++i) {
        auto s0 = Clock::now();
        double c0 = cpu_ms();
        hits = search_chats(store, q.text, q.limit, path).value().size();
        indexed = last_search_used_index();
        cpu.push_back(cpu_ms() - c0);
        t.push_back(ms_since(s0));
      }
      if (path == SearchPath::Auto) all.insert(all.end(), t.begin(), t.end());
      if (path == SearchPath::Scan && nlohmann::json(search_chats(store, q.text, q.limit, SearchPath::Auto).value()) !=
                                          nlohmann::json(search_chats(store, q.text, q.limit, SearchPath::Scan).value()))
        std::printf("  !! the index's hits differ from the scan's for %s\n", q.text);
      auto s = stats(t);
      auto c = stats(cpu);
      std::printf("search_chats %-27s limit %3zu %-5s: min %7.1f ms  p50 %7.1f ms  p95 %7.1f ms  (CPU p50 %7.1f ms; %zu hits)"
                  "  load %.1f\n",
                  q.label, q.limit, indexed ? "index" : "scan", s.min, s.p50, s.p95, c.p50, hits, load1());
    }
    // The floor of a scan: ripgrep counting the matching lines of the message texts alone.
    const std::string cmd = "rg -c -i '" + std::string(q.text) + "' '" + lines_path.string() + "' >/dev/null 2>&1";
    auto r = time_runs(scan_runs, [&] { (void)std::system(cmd.c_str()); });
    std::printf("  rg -c -i over %d message lines: min %7.1f ms  p50 %7.1f ms  p95 %7.1f ms  load %.1f\n",
                kChats * kMessagesPerChat, r.min, r.p50, r.p95, load1());
  }
  auto sa = stats(all);
  std::printf("search_chats all queries: p50 %.1f ms  p95 %.1f ms  max %.1f ms\n", sa.p50, sa.p95, sa.max);

  std::size_t listed = 0;
  auto sl = time_runs(runs * 3, [&] { listed = list_chats(store).value().size(); });
  std::printf("list_chats (%zu chats): p50 %.1f ms  p95 %.1f ms\n", listed, sl.p50, sl.p95);
  auto sp = time_runs(runs * 3, [&] { (void)count_pending_chats(store); });
  std::printf("count_pending_chats: p50 %.1f ms  p95 %.1f ms\n", sp.p50, sp.p95);

  // save_chat of a 100-message chat, alone and while searches run.
  auto chat = load_chat(store, "10000007");
  if (chat) chat->messages.push_back(Message{"user", "one new message", at(7000), {}, {}});
  if (!chat) {
    std::fprintf(stderr, "fixture chat missing\n");
    return 1;
  }
  auto idle = time_runs(runs * 3, [&] { (void)save_chat(store, *chat); });
  std::printf("save_chat (%zu messages) idle: p50 %.2f ms  p95 %.2f ms\n", chat->messages.size(), idle.p50, idle.p95);

  // A searcher thread and this thread sharing the store: each sample first measures the wait for
  // the lock alone (an empty with_db), then a whole save_chat. With gap 0 the searches run back
  // to back, the worst case: std::mutex is not fair, so a waiter may sit through several.
  // `sample` runs on this thread while a searcher thread searches with gap_ms between searches
  // (0: back to back); returns the sampler's timings.
  std::atomic<int> searches{0};
  auto while_searching = [&](int gap_ms, const std::function<double()>& sample) {
    std::atomic<bool> stop{false};
    searches = 0;
    std::thread searcher([&] {
      std::size_t i = 0;
      while (!stop.load()) {
        (void)search_chats(store, queries[i++ % std::size(queries)].text, 30);
        ++searches;
        if (gap_ms) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      }
    });
    std::vector<double> out;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause(5, 60);
    while (searches.load() < runs * 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
      out.push_back(sample());
    }
    stop = true;
    searcher.join();
    return out;
  };
  auto concurrent = [&](int gap_ms) {
    std::vector<double> save_ms, wait_ms;
    (void)while_searching(gap_ms, [&] {
      auto w0 = Clock::now();
      store.with_db([](sqlite3*) {});
      wait_ms.push_back(ms_since(w0));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto s0 = Clock::now();
      (void)save_chat(store, *chat);
      save_ms.push_back(ms_since(s0));
      return 0.0;
    });
    auto sw = stats(wait_ms);
    auto ss = stats(save_ms);
    std::printf("searches with %3d ms between them (%d searches): lock wait p50 %6.1f  p95 %6.1f  max %6.1f ms;"
                " save_chat p50 %6.1f  p95 %6.1f  max %6.1f ms (%zu samples)\n",
                gap_ms, searches.load(), sw.p50, sw.p95, sw.max, ss.p50, ss.p95, ss.max, save_ms.size());
  };
  concurrent(100);
  concurrent(0);

  auto lists = stats(while_searching(0, [&] { return ms_of([&] { (void)list_chats(store); }); }));
  std::printf("list_chats during back-to-back searches: p50 %.1f ms  p95 %.1f ms\n", lists.p50, lists.p95);

  // GET /api/chats through the server's own router on loopback.
  qyx::api::AppState state;
  state.store = *opened;
  // A long chat for the meta view: its ten members, against the load of the whole chat.
  Chat long_chat = *load_chat(store, "10000009");
  long_chat.id = "1long000";
  long_chat.messages.clear();
  for (int m = 0; m < 10000; ++m)
    long_chat.messages.push_back(Message{m % 2 ? "assistant" : "user", "a line of the long chat " + std::to_string(m), at(m), {}, {}});
  (void)save_chat(store, long_chat);
  state.clients = std::make_shared<qyx::hub::ClientRegistry>();
  state.generations = std::make_shared<qyx::runner::GenerationRegistry>();
  auto server = qyx::net::Server::bind(qyx::app::build_api_router(state), "127.0.0.1", 0);
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().c_str());
    return 1;
  }
  (*server)->start();
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api/chats";
  qyx::net::HttpClient http;
  auto get_list = [&] {
    return ms_of([&] {
      auto r = http.get(url);
      if (!r || r->status != 200) std::fprintf(stderr, "GET /api/chats failed\n");
    });
  };
  auto alone = time_runs(runs * 3, [&] { (void)get_list(); });
  std::printf("GET /api/chats (%zu chats) alone: p50 %.1f ms  p95 %.1f ms\n", listed, alone.p50, alone.p95);
  // The list as it is read again after each save (the rows kept between two saves are of no help).
  std::vector<double> after_save;
  for (int i = 0; i < runs * 3; ++i) {
    long_chat.title = "long " + std::to_string(i);
    (void)save_chat(store, long_chat);
    after_save.push_back(get_list());
  }
  auto fresh = stats(after_save);
  std::printf("GET /api/chats right after a save: p50 %.1f ms  p95 %.1f ms\n", fresh.p50, fresh.p95);
  auto during = stats(while_searching(0, get_list));
  std::printf("GET /api/chats during back-to-back searches: p50 %.1f ms  p95 %.1f ms\n", during.p50, during.p95);

  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  auto get_ms = [&](const std::string& path) {
    return ms_of([&] {
      auto r = http.get(base + path);
      if (!r || r->status != 200) std::fprintf(stderr, "GET %s failed\n", path.c_str());
    });
  };
  auto meta = time_runs(runs * 3, [&] { (void)get_ms("/api/chats/1long000/meta"); });
  auto whole = time_runs(runs * 3, [&] { (void)load_chat(store, "1long000"); });
  std::printf("GET /api/chats/{id}/meta (10,000 messages): p50 %.2f ms  p95 %.2f ms; load_chat of it: p50 %.2f ms\n",
              meta.p50, meta.p95, whole.p50);
  for (const char* q : {"редкоеслово", "ПЯТАЯЧАСТЬ"}) {
    auto direct = time_runs(runs, [&] { (void)search_chats(store, q, 30); });
    auto route = time_runs(runs, [&] { (void)get_ms(std::string("/api/search?q=") + url_encode(q) + "&limit=30"); });
    std::printf("search %-12s direct: p50 %.1f ms  p95 %.1f ms; GET /api/search: p50 %.1f ms  p95 %.1f ms\n", q,
                direct.p50, direct.p95, route.p50, route.p95);
  }
  server->reset();

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
