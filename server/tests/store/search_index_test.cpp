// The search's trigram index against the plain scan: generated stores and needles, the
// background build of a store without index (progress, a kill -9 in the middle), and writes
// made around the store's code.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "store/chat_ops.hpp"
#include "store/chat_search.hpp"
#include "store/search_index.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

extern char** environ;

using namespace qyx::store;
using nlohmann::json;
using qyx::testing::command_output;
using qyx::testing::TempHome;
using namespace std::chrono_literals;

namespace {

// Words with the lower-casing edges: "İ" lowers to two characters, "ß" stays, a final sigma
// lowers by its context; quotes and FTS5 syntax that must stay plain text.
const std::vector<std::string> kWords = {
    "Ошибка", "ОШИБКА", "ошибка", "Straße", "STRASSE", "İstanbul", "istanbul", "İİ", "ΟΔΟΣ", "οδος", "Handler",
    "handler", "CONFIG", "cfg", "say \"hi\"", "x OR y", "NEAR(a b)", "col:val", "star*", "модуль", "МОДУЛЬ",
    "src/lib.rs", "ёлка", "ЁЛКА", "—", "ab", "a",
};

std::string ts_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-02-%02dT10:00:%02d+00:00", 1 + n / 60 % 27, n % 60);
  return buf;
}

struct Gen {
  std::mt19937 rng;
  explicit Gen(unsigned seed) : rng(seed) {}
  int num(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  const std::string& word() { return kWords[static_cast<std::size_t>(num(0, static_cast<int>(kWords.size()) - 1))]; }
  std::string text(int n, bool ill_formed = true) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += num(0, 5) == 0 ? "\n" : " ";
      s += word();
    }
    if (ill_formed && num(0, 9) == 0) s += " \xff\xfe broken \xc3";  // ill-formed UTF-8, repaired by the lower-casing
    return s;
  }
  // Few distinct times, so that equal times are common.
  std::string ts() { return ts_of(num(0, 12)); }
};

Chat gen_chat(Gen& g, const std::string& id) {
  Chat c;
  c.id = id;
  c.title = g.num(0, 2) ? g.word() + " " + g.word() : "Новый чат";
  c.project_path = g.num(0, 1) ? "/home/u/" + g.word() : "";
  c.created_at = c.updated_at = g.ts();
  for (int i = g.num(0, 8); i > 0; --i) c.messages.push_back(Message{g.num(0, 1) ? "user" : "assistant", g.text(g.num(1, 6)), g.ts(), {}, {}});
  for (int i = g.num(0, 3); i > 0; --i) {
    json args = {{"path", g.word()}, {"deep", json::array({g.word(), json{{"k", g.word()}}})}};
    c.tool_events.push_back(json{{"name", g.num(0, 1) ? "read_file" : "run"},
                                 {"arguments", args.dump()},
                                 {"result", g.text(3, false)},
                                 {"images", json::array({g.word()})}});
  }
  return c;
}

// A needle: part of a word (1 to 6 characters), a whole word, or two words.
std::string gen_needle(Gen& g) {
  const std::string& w = g.word();
  if (g.num(0, 3) == 0) return w + " " + g.word();
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < w.size();) {
    std::size_t from = i;
    (void)qyx::core::decode_utf8(w, i);
    chars.push_back(w.substr(from, i - from));
  }
  int from = g.num(0, static_cast<int>(chars.size()) - 1);
  int len = g.num(1, 6);
  std::string out;
  for (int i = from; i < from + len && i < static_cast<int>(chars.size()); ++i) out += chars[static_cast<std::size_t>(i)];
  return out;
}

// Both ways of searching give the same list for every needle and limit; the index is used for
// every needle.
void expect_same_hits(ChatStore& s, Gen& g, int needles) {
  std::vector<std::string> list;
  for (int i = 0; i < needles; ++i) list.push_back(gen_needle(g));
  for (const char* fixed : {"\"", "\"\"\"", "a\"b", "OR", "x OR y", "NEAR(", "*", "İ", "i̇", "ss", "ß", "ος", "οδος", "ΟΔΟΣ",
                            "\xff", "\xef\xbf\xbd", "broken", "hi\"", "col:val"})
    list.push_back(fixed);
  for (const auto& needle : list) {
    for (std::size_t limit : {1u, 4u, 60u}) {
      auto scan = search_chats(s, needle, limit, SearchPath::Scan);
      ASSERT_TRUE(scan) << scan.error().message;
      const bool blank = qyx::core::trim_unicode(needle).empty();
      // The index chooses per kind between looking its candidates up and walking its entries
      // newest first: each way on its own gives the scan's list too.
      for (SearchPath way : {SearchPath::Auto, SearchPath::IndexLookup, SearchPath::IndexWalk}) {
        auto fast = search_chats(s, needle, limit, way);
        ASSERT_TRUE(fast) << fast.error().message;
        EXPECT_EQ(last_search_used_index(), !blank) << needle;
        ASSERT_EQ(json(*fast).dump(), json(*scan).dump())
            << "needle «" << needle << "» limit " << limit << " way " << static_cast<int>(way);
      }
    }
  }
}

std::string id_of(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "g%07d", n);
  return buf;
}

bool index_complete(ChatStore& s) {
  return s.with_reader(ChatStore::Reader::Search, [](sqlite3* db) {
    return in_read_transaction(db, [](sqlite3* conn) { return search_index::complete(conn); });
  });
}

// The store as a build without the index left it: no index tables, no triggers.
void strip_index(const std::filesystem::path& db) {
  std::string sql;
  for (const char* t : {"chats", "messages", "queue"})
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) sql += std::string("DROP TRIGGER search_stale_") + t + "_" + op + ";";
  sql += "DROP TABLE search_fts; DROP TABLE search_keys; DROP TABLE search_state;";
  ASSERT_EQ(command_output("sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1"), "");
}

std::string sql_value(const std::filesystem::path& db, const std::string& query) {
  std::string out = command_output("sqlite3 '" + db.string() + "' \"" + query + "\"");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A store of `chats` chats of 100 messages each, saved in one transaction.
void fill(ChatStore& s, int chats, Gen& g) {
  ASSERT_TRUE(in_one_transaction(s, [&](sqlite3* db) {
    for (int c = 0; c < chats; ++c) {
      Chat chat = gen_chat(g, id_of(c));
      chat.messages.clear();
      for (int m = 0; m < 100; ++m) chat.messages.push_back(Message{"user", g.text(4), g.ts(), {}, {}});
      ASSERT_TRUE(save_chat_locked(db, chat));
    }
  }));
}

}  // namespace

TEST(SearchIndex, GivesTheScansHitsOnGeneratedStores) {
  for (unsigned seed : {1u, 2u, 3u}) {
    TempHome t;
    auto opened = open_chat_store(t / "d");
    ASSERT_TRUE(opened) << opened.error();
    ChatStore& s = **opened;
    Gen g(seed);
    std::vector<Chat> chats;
    for (int i = 0; i < 25; ++i) {
      chats.push_back(gen_chat(g, id_of(i)));
      ASSERT_TRUE(save_chat(s, chats.back()));
      std::vector<json> queue;
      for (int q = g.num(0, 3); q > 0; --q) queue.push_back(json{{"text", g.text(2)}, {"created_at", g.ts()}, {"force", g.num(0, 1) == 1}});
      ASSERT_TRUE(save_queue(s, chats.back().id, queue));
    }
    ASSERT_TRUE(index_complete(s));
    expect_same_hits(s, g, 60);

    // Deleted, edited and added messages, cleared, archived, renamed and forked chats, changed
    // and taken queues. An edit past the first message leaves the rows before it as they were:
    // their entries are not looked at again.
    for (int i = 0; i < 25; i += 3) {
      Chat& c = chats[static_cast<std::size_t>(i)];
      switch (g.num(0, 5)) {
        case 0:
          if (!c.messages.empty()) c.messages.erase(c.messages.begin());
          break;
        case 1:
          c.messages.clear();
          break;
        case 2:
          c.archived = true;
          c.title = g.word();
          break;
        case 3: {
          Chat fork = c;
          fork.title += " (fork)";
          fork.parent_id = c.id;
          ASSERT_TRUE(insert_new_chat(s, fork));
          break;
        }
        case 4:
          if (c.messages.size() > 1) c.messages[c.messages.size() / 2].content = g.text(4);
          c.messages.push_back(Message{"assistant", g.text(5), g.ts(), {}, std::nullopt});
          break;
        default:
          c.tool_events.clear();
          c.project_path = g.word();
      }
      ASSERT_TRUE(save_chat(s, c));
      (void)take_forced_queue_items(s, c.id);
      if (i % 2) ASSERT_TRUE(save_queue(s, c.id, {json{{"text", g.text(3)}, {"created_at", g.ts()}}}));
    }
    ASSERT_TRUE(index_complete(s));
    expect_same_hits(s, g, 60);
    if (HasFatalFailure()) return;
  }
}

// A needle of one or two characters takes its candidates from the index however rare it is: the
// texts holding a trigram that begins with it and those ending in it, texts of one or two
// characters included. The hits are the scan's, needles present and absent, in every kind.
TEST(SearchIndex, ShortNeedlesFindTheScansHitsThroughTheIndex) {
  TempHome t;
  auto opened = open_chat_store(t / "d");
  ASSERT_TRUE(opened) << opened.error();
  ChatStore& s = **opened;
  Gen g(7);
  fill(s, 160, g);  // 16,000 messages: far more than the first look at the newest reads
  Chat old;
  old.id = "a-old";
  old.title = "Заголовок Ж";
  old.project_path = "/srv/proj7";
  old.created_at = old.updated_at = "2024-01-01T00:00:00+00:00";
  for (const char* text : {"редкое ъщ слово", "в конце ЮЯ", "Ё", "q9", "x Z", "end7"})
    old.messages.push_back(Message{"user", text, "2024-01-01T00:00:00+00:00", {}, {}});
  old.tool_events.push_back(json{{"name", "run"}, {"arguments", json{{"cmd", "ls ¶"}}.dump()}, {"result", "W"}});
  ASSERT_TRUE(save_chat(s, old));
  ASSERT_TRUE(save_queue(s, "a-old", {json{{"text", "ъ жж"}, {"created_at", "2024-01-01T00:00:01+00:00"}}}));
  ASSERT_TRUE(index_complete(s));
  struct Case {
    const char* needle;
    bool found;
  };
  for (const Case c : {Case{"ош", true}, Case{"О", true}, Case{"ъщ", true}, Case{"ЪЩ", true}, Case{"юя", true},
                       Case{"я", true}, Case{"ё", true}, Case{"Ё", true}, Case{"q9", true}, Case{"9", true},
                       Case{"z", true}, Case{"7", true}, Case{"ж", true}, Case{"жж", true}, Case{"¶", true},
                       Case{"w", true}, Case{"щъ", false}, Case{"zq", false}, Case{"8", false}, Case{"ф", false}}) {
    for (std::size_t limit : {1u, 30u}) {
      auto scan = search_chats(s, c.needle, limit, SearchPath::Scan);
      ASSERT_TRUE(scan) << scan.error().message;
      for (SearchPath way : {SearchPath::Auto, SearchPath::IndexLookup, SearchPath::IndexWalk}) {
        auto fast = search_chats(s, c.needle, limit, way);
        ASSERT_TRUE(fast) << fast.error().message;
        EXPECT_TRUE(last_search_used_index()) << c.needle;
        EXPECT_EQ(json(*fast).dump(), json(*scan).dump()) << c.needle << " " << limit << " way " << static_cast<int>(way);
      }
      EXPECT_EQ(!scan->empty(), c.found) << c.needle;
    }
  }
}

TEST(SearchIndex, AWriteAroundTheStoreMakesSearchesScanUntilTheNextOpeningRebuilds) {
  TempHome t;
  Gen g(7);
  const auto db = t / "d" / "chats.sqlite3";
  {
    auto s = open_chat_store(t / "d").value();
    Chat c = gen_chat(g, "a0000001");
    c.messages = {Message{"user", "первое слово", ts_of(1), {}, {}}};
    ASSERT_TRUE(save_chat(*s, c));
    ASSERT_TRUE(index_complete(*s));
    // The sqlite3 shell adds a message the index never saw.
    ASSERT_EQ(command_output("sqlite3 '" + db.string() +
                             "' \"INSERT INTO messages(chat_id,seq,role,content,ts) VALUES('a0000001',5,'user','чужоеслово','" +
                             ts_of(2) + "')\" 2>&1"),
              "");
    EXPECT_FALSE(index_complete(*s));
    auto hits = search_chats(*s, "ЧУЖОЕ", 10).value();
    EXPECT_FALSE(last_search_used_index());
    ASSERT_EQ(hits.size(), 1u);
    // Our own saves keep the state they found: still incomplete.
    ASSERT_TRUE(save_chat(*s, c));
    EXPECT_FALSE(index_complete(*s));
  }
  auto s = open_chat_store(t / "d").value();
  s->wait_index_build();
  ASSERT_TRUE(index_complete(*s));
  auto hits = search_chats(*s, "первое", 10).value();
  EXPECT_TRUE(last_search_used_index());
  EXPECT_EQ(hits.size(), 1u);
  expect_same_hits(*s, g, 20);
}

TEST(SearchIndex, AStoreWithoutIndexIsBuiltInTheBackgroundWithProgressLines) {
  TempHome t;
  t.env.set("QYX_DIAG_LOG", (t / "diag.log").string());
  Gen g(11);
  const auto db = t / "d" / "chats.sqlite3";
  {
    auto s = open_chat_store(t / "d").value();
    fill(*s, 90, g);
    ASSERT_TRUE(save_queue(*s, id_of(3), {json{{"text", "в очереди: ОЧЕРЕДНОЕ"}, {"created_at", ts_of(3)}}}));
  }
  strip_index(db);
  {
    auto s = open_chat_store(t / "d").value();
    EXPECT_FALSE(search_chats(*s, "очередное", 5).value().empty());
    s->wait_index_build();
    ASSERT_TRUE(index_complete(*s));
    auto hits = search_chats(*s, "очередное", 5).value();
    EXPECT_TRUE(last_search_used_index());
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["kind"], "queue");
    expect_same_hits(*s, g, 30);
  }
  // 9000 messages + 1 queued prompt + 2 × 90 chat texts in three transactions of some 4000: a
  // line for each tenth passed, the last one the total.
  std::string log = qyx::testing::read_text(t / "diag.log");
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = log.find("search index: ", p)) != std::string::npos; ++p) ++lines;
  EXPECT_GE(lines, 2u) << log;
  EXPECT_LE(lines, 10u) << log;
  EXPECT_NE(log.find("search index: 9181 of 9181 texts"), std::string::npos) << log;
  // Every non-empty text has one entry, and no entry lacks its FTS row.
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM search_keys"), sql_value(db, "SELECT COUNT(*) FROM search_fts"));
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM search_keys WHERE kind=0"), "9000");
}

// Index tables dropped by hand leave their triggers behind, naming a table that is gone: the
// store still opens, takes saves and builds the index again.
TEST(SearchIndex, TablesDroppedByHandWithTheirTriggersLeftStillOpenAndRebuild) {
  TempHome t;
  Gen g(5);
  const auto db = t / "d" / "chats.sqlite3";
  {
    auto s = open_chat_store(t / "d").value();
    fill(*s, 3, g);
  }
  ASSERT_EQ(command_output("sqlite3 '" + db.string() + "' \"DROP TABLE search_fts; DROP TABLE search_keys; DROP TABLE search_state;\" 2>&1"), "");
  auto s = open_chat_store(t / "d");
  ASSERT_TRUE(s) << s.error();
  auto chat = load_chat(**s, id_of(1)).value();
  chat.messages.push_back(Message{"user", "после ремонта: ПОЗДНЕЕ", ts_of(99), {}, std::nullopt});
  ASSERT_TRUE(save_chat(**s, chat));
  (*s)->wait_index_build();
  ASSERT_TRUE(index_complete(**s));
  EXPECT_EQ(search_chats(**s, "позднее", 5).value().size(), 1u);
  EXPECT_TRUE(last_search_used_index());
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'search_stale_%'"), "9");
}

// The first look at the newest texts gives up on a few huge ones (a pasted log, a document of
// large tool results) and the index answers instead: the same hits as the scan.
TEST(SearchIndex, HugeNewestTextsGiveTheScansHits) {
  TempHome t;
  auto s = open_chat_store(t / "d").value();
  Gen g(21);
  std::string huge;
  while (huge.size() < (std::size_t{9} << 17)) huge += "строка журнала без находки ";
  for (int c = 0; c < 2; ++c) {
    Chat chat = gen_chat(g, id_of(c));
    chat.updated_at = ts_of(40 + c);
    chat.messages.push_back(Message{"user", huge + (c == 0 ? "ИСКОМОЕ" : ""), ts_of(40 + c), {}, {}});
    chat.tool_events.push_back(json{{"name", "run"}, {"result", huge + (c == 1 ? " искомое" : "")}});
    ASSERT_TRUE(save_chat(*s, chat));
    ASSERT_TRUE(save_queue(*s, chat.id, {json{{"text", huge}, {"created_at", ts_of(40 + c)}}}));
  }
  for (const char* needle : {"искомое", "журнала", "zzz"})
    for (std::size_t limit : {1u, 30u}) {
      auto scan = search_chats(*s, needle, limit, SearchPath::Scan);
      auto fast = search_chats(*s, needle, limit);
      ASSERT_TRUE(scan && fast);
      EXPECT_TRUE(last_search_used_index());
      ASSERT_EQ(json(*fast).dump(), json(*scan).dump()) << needle << " limit " << limit;
    }
}

// An index of the first layout (one id sequence for all kinds, positions kept) is dropped at
// opening and built again in the current one; until then searches scan.
TEST(SearchIndex, AnIndexOfTheEarlierLayoutIsBuiltAgain) {
  TempHome t;
  Gen g(8);
  const auto db = t / "d" / "chats.sqlite3";
  {
    auto s = open_chat_store(t / "d").value();
    fill(*s, 4, g);
  }
  ASSERT_EQ(command_output("sqlite3 '" + db.string() +
                           "' \"DELETE FROM search_state WHERE key='layout'; DROP TABLE search_fts;"
                           " CREATE VIRTUAL TABLE search_fts USING fts5(text, tokenize='trigram case_sensitive 1');"
                           " DELETE FROM search_keys; UPDATE search_state SET value='1' WHERE key='complete';\" 2>&1"),
            "");
  auto s = open_chat_store(t / "d").value();
  s->wait_index_build();
  ASSERT_TRUE(index_complete(*s));
  EXPECT_EQ(sql_value(db, "SELECT value FROM search_state WHERE key='layout'"), "4");
  EXPECT_NE(sql_value(db, "SELECT sql FROM sqlite_master WHERE name='search_fts'").find("detail=none"), std::string::npos);
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM search_keys WHERE kind=0"), "400");
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM search_keys WHERE (id >> 56) != kind"), "0");
  expect_same_hits(*s, g, 20);
}

// The child of the kill -9 test: opens a store without index and parks inside the second build
// transaction, after it wrote the marker file.
TEST(SearchIndexChild, ParkInTheBuild) {
  const char* dir = std::getenv("QYX_TEST_INDEX_CHILD");
  if (!dir) GTEST_SKIP() << "run by KilledMidBuild";
  int calls = 0;
  search_index::set_build_hook([&] {
    if (++calls < 2) return;
    qyx::testing::write_text(std::filesystem::path(dir) / "parked", "1");
    for (;;) std::this_thread::sleep_for(1h);
  });
  auto s = open_chat_store(dir);
  ASSERT_TRUE(s);
  (*s)->wait_index_build();
}

TEST(SearchIndex, AKillDuringTheBuildLeavesAStoreThatOpensAndFinishesIt) {
  TempHome t;
  Gen g(5);
  const auto dir = t / "d";
  {
    auto s = open_chat_store(dir).value();
    fill(*s, 90, g);  // 9000 messages: three build transactions
  }
  strip_index(dir / "chats.sqlite3");

  std::string filter = "--gtest_filter=SearchIndexChild.ParkInTheBuild";
  std::string env_dir = "QYX_TEST_INDEX_CHILD=" + dir.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_dir.data());
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!std::filesystem::exists(dir / "parked") && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the child ended before the build";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "parked"));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The first transaction stands, the second was never committed.
  const auto db = dir / "chats.sqlite3";
  EXPECT_EQ(sql_value(db, "SELECT value FROM search_state WHERE key='complete'"), "0");
  const std::string cursor = sql_value(db, "SELECT value FROM search_state WHERE key='cursor'");
  EXPECT_FALSE(cursor.empty());
  EXPECT_EQ(sql_value(db, "SELECT COUNT(DISTINCT chat_id) FROM search_keys WHERE kind=0"),
            sql_value(db, "SELECT COUNT(*) FROM chats WHERE id <= '" + cursor + "'"));

  auto s = open_chat_store(dir).value();
  s->wait_index_build();
  ASSERT_TRUE(index_complete(*s));
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM search_keys WHERE kind=0"), "9000");
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM search_keys"), sql_value(db, "SELECT COUNT(*) FROM search_fts"));
  expect_same_hits(*s, g, 30);
}
