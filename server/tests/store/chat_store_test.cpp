/*
 * Checks how opening a chat store creates or upgrades its SQLite file, by looking at what is on
 * disk and in the tables afterwards. A test for an older store first writes the database through a
 * plain sqlite3 connection, then opens the folder with open_chat_store, which has to add missing
 * columns and move messages from the JSON in chats.doc to rows of messages. The results are read
 * back through the opened store as flat strings, so one comparison covers values, NULLs and row
 * order. Failures are forced with a trigger, a column limit, a damaged page or a blocked folder,
 * and are then looked for in the returned error, the server log or both.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "store/chat_store.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using qyx::testing::TempDir;

namespace {

// Goes around the store so that a database can exist before the first opening. The ASSERTs need a
// void function and leave only this one when they fail; the calling test carries on. The
// connection is closed at the end, so the store later opens a file that nothing else holds.
void run_sql(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

std::set<std::string> columns(store::ChatStore& s, const char* table) {
  return s.with_db([&](sqlite3* db) {
    std::set<std::string> out;
    store::Stmt st(db, std::string("PRAGMA table_info(") + table + ")");
    while (st.step() == SQLITE_ROW) out.insert(*st.text(1));
    return out;
  });
}

// Turns each result row into one string with "|" after every cell, so the values 0, '' and NULL
// read "0||NULL|". The order of the rows is kept, so a query that returns several needs an ORDER
// BY to compare reliably. A step that fails ends the loop just as the last row does.
std::vector<std::string> rows(store::ChatStore& s, const std::string& sql) {
  return s.with_db([&](sqlite3* db) {
    std::vector<std::string> out;
    store::Stmt st(db, sql);
    while (st.step() == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < st.columns(); ++c) {
        if (st.is_null(c)) { row += "NULL|"; continue; }
        // The integer text is the fallback for a cell that gives no text.
        row += st.text(c).value_or(std::to_string(st.int64(c))) + "|";
      }
      out.push_back(row);
    }
    return out;
  });
}

// Both tables lack the later columns, and each chat is a different case for the move. Chat a has
// three messages in its document and no rows, b has two in its document but already one row, and c
// has a document that isn't JSON. Tests count on these numbers, so a message added here changes
// their expected totals.
const char* kOldSchema = R"SQL(
CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, project TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, doc TEXT NOT NULL);
CREATE TABLE messages (chat_id TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT NOT NULL,
  content TEXT NOT NULL, ts TEXT NOT NULL DEFAULT '', PRIMARY KEY (chat_id, seq));
INSERT INTO chats VALUES ('a','A','','t1','t1',
  '{"id":"a","title":"A","created_at":"t1","updated_at":"t1","messages":[{"role":"user","content":"one","ts":"x","images":["data:image/png;base64,AA=="]},{"role":"assistant","content":"two"},{"role":"user","content":"three","sent_content":"three+"}]}');
INSERT INTO chats VALUES ('b','B','','t1','t1',
  '{"id":"b","title":"B","created_at":"t1","updated_at":"t1","messages":[{"role":"user","content":"b1"},{"role":"user","content":"b2"}]}');
INSERT INTO messages VALUES ('b',0,'user','kept','');
INSERT INTO chats VALUES ('c','C','','t1','t1','not json at all');
)SQL";

}  // namespace

TEST(ChatStore, NewFolderGetsSchemaAndPrivateFiles) {
  TempDir t;
  auto s = store::open_chat_store(t / "new/data");
  ASSERT_TRUE(s) << s.error();
  // The name filter drops SQLite's own objects, such as the automatic indexes behind the primary
  // keys. The search_fts_ names with a suffix are tables that the full-text module makes for
  // search_fts itself, so they show up without being created by name.
  auto tables = rows(**s, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{"chats|", "idx_chats_ledger|", "idx_chats_list|", "idx_chats_pending|", "idx_chats_updated|",
                                              "idx_search_keys_entry|", "idx_search_keys_time|",
                                              "messages|", "queue|", "search_fts|", "search_fts_config|",
                                              "search_fts_content|", "search_fts_data|",
                                              "search_fts_idx|", "search_keys|", "search_state|"}));
  // A new store's index is complete from the start: nothing to build.
  EXPECT_EQ(rows(**s, "SELECT key, value FROM search_state ORDER BY key"),
            (std::vector<std::string>{"complete|1|", "cursor||", "layout|4|"}));
  EXPECT_EQ(rows(**s, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'search_stale_%'"),
            std::vector<std::string>{"9|"});
  EXPECT_EQ(rows(**s, "PRAGMA journal_mode"), std::vector<std::string>{"wal|"});
  struct stat st {};
  ::stat((t / "new/data/chats.sqlite3").c_str(), &st);
  // The mask removes the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((t / "new").c_str(), &st);
  // This is the parent of the data folder, which the opening had to create too, so the private
  // mode must cover the whole new path and not just its last part.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(rows(**s, "SELECT COUNT(*) FROM chats"), std::vector<std::string>{"0|"});
}

TEST(ChatStore, OldDatabaseIsMigratedOnceAndMessagesMoved) {
  TempDir t;
  std::filesystem::create_directories(t / "d");
  run_sql(t / "d/chats.sqlite3", kOldSchema);
  {
    // The inner scope closes this store before the second opening below, which then starts from
    // what was written to disk.
    auto s = store::open_chat_store(t / "d");
    ASSERT_TRUE(s) << s.error();
    auto chats = columns(**s, "chats");
    for (const char* c : {"super_mode", "super_project_path", "tag", "pinned"}) EXPECT_TRUE(chats.contains(c)) << c;
    auto msgs = columns(**s, "messages");
    EXPECT_TRUE(msgs.contains("images"));
    EXPECT_TRUE(msgs.contains("sent_content"));
    EXPECT_EQ(rows(**s, "SELECT pinned, tag, super_mode, super_project_path FROM chats WHERE id='a'"),
              std::vector<std::string>{"0||0||"});
    // Message 0 carries its images over as JSON text. Message 1 has no ts, images or sent_content
    // in the document and gets '', [] and NULL; only message 2 has a sent_content to keep.
    EXPECT_EQ(rows(**s, "SELECT seq, role, content, ts, images, sent_content FROM messages WHERE chat_id='a' ORDER BY seq"),
              (std::vector<std::string>{"0|user|one|x|[\"data:image/png;base64,AA==\"]|NULL|", "1|assistant|two||[]|NULL|",
                                        "2|user|three||[]|three+|"}));
    // A chat that already has rows is not moved again: b1 and b2 stay out and the row "kept"
    // survives, with the new images column at its default.
    EXPECT_EQ(rows(**s, "SELECT content, images FROM messages WHERE chat_id='b'"), std::vector<std::string>{"kept|[]|"});
    // A document that can't be parsed yields no rows, yet the opening still succeeds.
    EXPECT_EQ(rows(**s, "SELECT COUNT(*) FROM messages WHERE chat_id='c'"), std::vector<std::string>{"0|"});
  }
  auto again = store::open_chat_store(t / "d");
  ASSERT_TRUE(again);
  // Three rows of a and one of b. A second opening that moved messages again would change the
  // total or collide with the key (chat_id, seq).
  EXPECT_EQ(rows(**again, "SELECT COUNT(*) FROM messages"), std::vector<std::string>{"4|"});
}

TEST(ChatStore, EachMissingColumnIsAddedOnItsOwn) {
  TempDir t;
  std::filesystem::create_directories(t / "d");
  // Two of the later columns exist already, one of them spelled "Pinned". SQLite compares column
  // names without regard to case, so adding "pinned" would fail as a duplicate; the check for
  // missing columns has to ignore case as well.
  run_sql(t / "d/chats.sqlite3",
          "CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, project TEXT NOT NULL DEFAULT '',"
          " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, doc TEXT NOT NULL,"
          " super_mode INTEGER NOT NULL DEFAULT 0, Pinned INTEGER NOT NULL DEFAULT 0);");
  auto s = store::open_chat_store(t / "d");
  ASSERT_TRUE(s);
  auto chats = columns(**s, "chats");
  EXPECT_TRUE(chats.contains("super_project_path"));
  EXPECT_TRUE(chats.contains("tag"));
}

TEST(ChatStore, AMigrationThatFailsFailsTheOpening) {
  TempDir t;
  std::filesystem::create_directories(t / "d");
  // An older chats table already at SQLite's column limit: adding the first missing column fails.
  std::string wide = "CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, project TEXT NOT NULL DEFAULT '',"
                     " created_at TEXT NOT NULL, updated_at TEXT NOT NULL, doc TEXT NOT NULL";
  // Six columns above and 1994 here make 2000, SQLite's default limit. The CREATE TABLE still
  // passes, and the first ALTER TABLE that adds a column is one too many.
  for (int i = 0; i < 1994; ++i) wide.append(", filler").append(std::to_string(i)).append(" TEXT");
  wide.append(");");
  run_sql(t / "d/chats.sqlite3", wide);
  auto s = store::open_chat_store(t / "d");
  ASSERT_FALSE(s);
  // The error must name the column being added as well as SQLite's reason.
  EXPECT_NE(s.error().find("chats.super_mode"), std::string::npos) << s.error();
  EXPECT_NE(s.error().find("too many columns"), std::string::npos) << s.error();
}

TEST(ChatStore, FolderThatCannotBeCreatedFails) {
  TempDir t;
  qyx::testing::write_text(t / "file", "x");
  // The parent of the wanted folder is a regular file, so no directory can be made under it.
  auto s = store::open_chat_store(t / "file/sub");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().empty());
}

TEST(ChatStore, AChatWhoseMoveFailsStaysWholeForTheNextOpening) {
  // The temporary home also gives the server log a known place, which the checks below read.
  qyx::testing::TempHome t;
  std::filesystem::create_directories(t / "d");
  run_sql(t / "d/chats.sqlite3", std::string(kOldSchema) + R"SQL(
INSERT INTO chats VALUES ('e','E','','t1','t1',
  '{"id":"e","title":"E","created_at":"t1","updated_at":"t1","messages":[{"role":"user","content":"fine"},{"role":"user","content":"boom"}]}');
CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.content='boom' BEGIN SELECT RAISE(ABORT,'disk trouble'); END;
)SQL");
  {
    auto s = store::open_chat_store(t / "d");
    ASSERT_TRUE(s);
    // "fine" comes before "boom" and passes the trigger, so a count of zero shows that the chat's
    // earlier insert was undone too. A partly moved chat would have rows and, like b, be skipped
    // at the next opening.
    EXPECT_EQ(rows(**s, "SELECT COUNT(*) FROM messages WHERE chat_id='e'"), std::vector<std::string>{"0|"});
    // The failure stays with chat e: chat a is moved in the same opening.
    EXPECT_EQ(rows(**s, "SELECT COUNT(*) FROM messages WHERE chat_id='a'"), std::vector<std::string>{"3|"});
    auto log = qyx::testing::read_text(t.data_dir() / "logs/server.log");
    EXPECT_NE(log.find("[ERROR] chat store: messages of chat e not moved out of its document"), std::string::npos) << log;
    EXPECT_NE(log.find("disk trouble"), std::string::npos) << log;
    (**s).with_db([](sqlite3* db) { return store::exec(db, "DROP TRIGGER refuse"); });
  }
  // With the trigger dropped, the messages are still in the document of e and now move in their
  // order.
  auto s = store::open_chat_store(t / "d");
  ASSERT_TRUE(s);
  EXPECT_EQ(rows(**s, "SELECT content FROM messages WHERE chat_id='e' ORDER BY seq"),
            (std::vector<std::string>{"fine|", "boom|"}));
}

TEST(ChatStore, AMoveThatCannotReadTheChatsFailsTheOpening) {
  qyx::testing::TempHome t;
  std::filesystem::create_directories(t / "d");
  auto db_path = t / "d/chats.sqlite3";
  std::string sql = kOldSchema;
  // Documents longer than a page live on overflow pages, which the move reads and nothing
  // before it does.
  for (int i = 0; i < 8; ++i)
    sql += "INSERT INTO chats VALUES ('big" + std::to_string(i) + "','B','','t1','t1','{\"id\":\"big\",\"pad\":\"" +
           std::string(20000, 'x') + "\"}');";
  run_sql(db_path, sql);
  // run_sql has closed its connection, so the size covers all the pages written.
  auto size = std::filesystem::file_size(db_path);
  {
    // "r+b" changes bytes in place; a "w" mode would empty the database first.
    std::FILE* f = std::fopen(db_path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::string junk(4096, '\xff');
    // Dividing and multiplying by 4096 rounds the middle of the file down to the start of a page:
    // for 200000 bytes, 100000 becomes 98304. An overflow page begins with the number of the next
    // page in its chain, so one filled with 0xff points far past the end of the file.
    std::fseek(f, static_cast<long>(size / 2 / 4096 * 4096), SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto s = store::open_chat_store(t / "d");
  // Unlike a single chat that can't be moved, a failure to read the chats stops the whole opening,
  // since the rest of them would be left out unnoticed.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("moving messages out of chat documents: reading the chats"), std::string::npos) << s.error();
  auto log = qyx::testing::read_text(t.data_dir() / "logs/server.log");
  EXPECT_NE(log.find("[ERROR] chat store: moving messages out of chat documents"), std::string::npos) << log;
}

// A store of the version before the summary columns, with its messages in rows: filling the
// columns rewrites every chat row in one statement, whose statement journal outgrows what SQLite
// keeps in memory once the chats fill more than a few hundred KB (the store of a long-used copy
// holds thousands).
TEST(ChatStore, AnOlderStoreWhoseChatsOutgrowTheInMemoryJournalOpensWithItsSummaries) {
  TempDir t;
  std::filesystem::create_directories(t / "d");
  // The columns of the earlier migrations are all present, which leaves the summary columns as the
  // ones to fill. BEGIN, with the COMMIT after the loop, puts the 1600 inserts into one
  // transaction instead of one commit each.
  std::string sql = R"SQL(
CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, project TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, doc TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0,
  tag TEXT NOT NULL DEFAULT '', super_mode INTEGER NOT NULL DEFAULT 0, super_project_path TEXT NOT NULL DEFAULT '');
CREATE TABLE messages (chat_id TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL,
  ts TEXT NOT NULL DEFAULT '', images TEXT NOT NULL DEFAULT '[]', sent_content TEXT, PRIMARY KEY (chat_id, seq));
BEGIN;
)SQL";
  constexpr int kChats = 400;
  for (int c = 0; c < kChats; ++c) {
    const std::string id = "c" + std::to_string(c);
    // Every tenth chat has a pending text, 40 of the 400, so has_pending must be worked out from
    // the document.
    const std::string pending = c % 10 == 0 ? "ждёт" : "";
    // The 1500 bytes of state bring the documents to more than 600000 bytes in total, which is
    // what pushes the journal out of memory. Fewer chats or a shorter filler could let the test
    // pass without reaching that case.
    sql += "INSERT INTO chats(id,title,created_at,updated_at,doc) VALUES('" + id + "','T','t1','t1','{\"id\":\"" + id +
           "\",\"title\":\"T\",\"created_at\":\"t1\",\"updated_at\":\"t1\",\"pending\":\"" + pending +
           "\",\"state\":\"" + std::string(1500, 's') + "\"}');";
    for (int m = 0; m < 3; ++m)
      sql += "INSERT INTO messages(chat_id,seq,role,content) VALUES('" + id + "'," + std::to_string(m) + ",'user','m');";
  }
  sql += "COMMIT;";
  run_sql(t / "d/chats.sqlite3", sql);
  auto s = store::open_chat_store(t / "d");
  ASSERT_TRUE(s) << s.error();
  // The expected row is "400|1200|40|": chats, three messages for each, and the chats with a
  // pending text.
  EXPECT_EQ(rows(**s, "SELECT COUNT(*), SUM(msg_count), SUM(has_pending) FROM chats"),
            std::vector<std::string>{std::to_string(kChats) + "|" + std::to_string(kChats * 3) + "|" +
                                     std::to_string(kChats / 10) + "|"});
}
