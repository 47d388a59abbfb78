#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

#include "store/chat_lists.hpp"
#include "store/chat_ops.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::store;
using nlohmann::json;
using qyx::testing::TempHome;

namespace {

struct ListsFixture : ::testing::Test {
  TempHome t;
  ChatStorePtr store;
  void SetUp() override {
    auto s = open_chat_store(t / "d");
    ASSERT_TRUE(s) << s.error();
    store = *s;
  }
  void sql(const std::string& s) {
    auto r = store->with_db([&](sqlite3* db) { return exec(db, s.c_str()); });
    ASSERT_TRUE(r) << r.error();
  }
  // A chat row with any doc text at all, written around the record code.
  void raw_chat(const std::string& id, const std::string& updated_at, const std::string& doc) {
    bool ok = store->with_db([&](sqlite3* db) {
      Stmt st(db, "INSERT INTO chats(id,title,created_at,updated_at,doc) VALUES(?1,?2,?3,?3,?4)");
      return st.bind(1, id).bind(2, "raw " + id).bind(3, updated_at).bind(4, doc).run();
    });
    ASSERT_TRUE(ok);
  }
  Chat saved(const std::string& id, const std::string& updated_at, int messages = 0) {
    Chat c;
    c.id = id;
    c.title = "chat " + id;
    c.created_at = c.updated_at = updated_at;
    for (int i = 0; i < messages; ++i) c.messages.push_back(Message{"user", "m" + std::to_string(i), updated_at, {}, {}});
    return c;
  }
  void save(const Chat& c) { ASSERT_TRUE(save_chat(*store, c)); }
};

std::vector<std::string> ids_of(const std::vector<ChatSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

}  // namespace

TEST_F(ListsFixture, PinnedFirstThenNewestAndArchiveByTimeAlone) {
  Chat old_pinned = saved("oldpin", "2024-03-01T10:00:00+00:00", 2);
  old_pinned.pinned = true;
  old_pinned.tag = "work";
  old_pinned.project_path = "/src/app";
  old_pinned.parent_id = "parent01";
  save(old_pinned);
  save(saved("today", "2025-03-01T09:00:00+00:00", 1));
  save(saved("yester", "2025-02-28T09:00:00+00:00"));
  Chat newer_pin = saved("newpin", "2024-06-01T00:00:00+00:00");
  newer_pin.pinned = true;
  save(newer_pin);
  Chat arch_pinned = saved("archpin", "2025-01-01T00:00:00+00:00");
  arch_pinned.archived = true;
  arch_pinned.pinned = true;
  save(arch_pinned);
  Chat arch_new = saved("archnew", "2025-02-01T00:00:00+00:00");
  arch_new.archived = true;
  save(arch_new);

  auto live = list_chats(*store).value();
  EXPECT_EQ(ids_of(live), (std::vector<std::string>{"newpin", "oldpin", "today", "yester"}));
  EXPECT_EQ(live[1], (ChatSummary{"oldpin", "chat oldpin", "parent01", "2024-03-01T10:00:00+00:00", "/src/app", 2,
                                  true, "work"}));
  EXPECT_EQ(live[2].msg_count, 1u);
  EXPECT_EQ(live[2].parent_id, "");
  EXPECT_FALSE(live[2].pinned);

  EXPECT_EQ(ids_of(list_archived_chats(*store).value()), (std::vector<std::string>{"archnew", "archpin"}));

  auto ids = list_chat_ids(*store).value();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"archnew", "archpin", "newpin", "oldpin", "today", "yester"}));
}

// The lists keep their last rows until the database changes: every kind of change between two
// readings shows in the next one, a commit from outside the store's own writer too.
TEST_F(ListsFixture, EveryChangeBetweenTwoReadingsShowsInTheNext) {
  Chat c = saved("c1", "2025-01-01T00:00:00+00:00", 1);
  save(c);
  save(saved("c2", "2025-01-02T00:00:00+00:00"));
  const std::vector<std::function<void()>> changes = {
      [&] { c.title = "renamed"; save(c); },
      [&] { c.pinned = true; save(c); },
      [&] { c.archived = true; save(c); },
      [&] { c.archived = false; c.messages.push_back(Message{"user", "x", c.updated_at, {}, {}}); save(c); },
      [&] { sql("UPDATE chats SET tag='t' WHERE id='c2'"); },
      [&] {
        // A second connection, as another process would write.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((t / "d" / "chats.sqlite3").c_str(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 5000);
        EXPECT_EQ(sqlite3_exec(other, "UPDATE chats SET title='outside' WHERE id='c2'", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
      },
  };
  auto reference = [&](bool archived) {
    return store->with_db([&](sqlite3* db) {
      Stmt st(db, std::string("SELECT id, title, project, updated_at, msg_count, pinned, tag, parent_id FROM chats"
                              " WHERE archived = ") + (archived ? "1" : "0") +
                      " ORDER BY pinned DESC, updated_at DESC, id");
      return read_chat_summaries(st).value();
    });
  };
  for (const auto& change : changes) {
    ASSERT_EQ(list_chats(*store).value(), reference(false));
    ASSERT_EQ(list_archived_chats(*store).value(), reference(true));
    change();
    EXPECT_EQ(list_chats(*store).value(), reference(false));
    EXPECT_EQ(list_archived_chats(*store).value(), reference(true));
    EXPECT_EQ(list_chats(*store).value(), reference(false));  // the kept rows, read again
  }
  EXPECT_EQ(list_chats(*store).value()[1].title, "outside");
}

TEST_F(ListsFixture, SummaryJsonHasExactlyTheEightKeys) {
  json j = chat_summary_to_json(ChatSummary{"a1", "Заголовок", "p0", "2025-01-01T00:00:00+00:00", "/p", 7, true, "t"});
  EXPECT_EQ(j.dump(), R"({"id":"a1","msg_count":7,"parent_id":"p0","pinned":true,"project_path":"/p","tag":"t",)"
                      R"("title":"Заголовок","updated_at":"2025-01-01T00:00:00+00:00"})");
}

// The list route writes its summaries as text: the same bytes as the JSON value written out,
// for texts that need escaping or repair and with or without the running flag.
TEST_F(ListsFixture, SummaryTextIsTheJsonValueWrittenOut) {
  const ChatSummary cases[] = {
      {"a1", "Заголовок", "p0", "2025-01-01T00:00:00+00:00", "/p", 7, true, "t"},
      {"q\"\\", "tab\tnl\n\x01 \x7f", "", "", "C:\\x", 0, false, ""},
      {"bad", std::string("\xff\xc3(\xe2\x82"), "\xed\xa0\x80", "t", "/\xf0\x9f", UINT64_MAX, false, "\u00e9"},
  };
  for (const ChatSummary& s : cases)
    for (std::optional<bool> active : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
      json j = chat_summary_to_json(s);
      if (active) j["active"] = *active;
      std::string text;
      qyx::core::JsonWriter w(text);
      write_chat_summary(w, s, active);
      EXPECT_EQ(text, qyx::core::json_compact(j)) << s.id;
    }
}

TEST_F(ListsFixture, PendingCountsOnlyNonEmptyText) {
  Chat busy = saved("busy", "2025-01-01T00:00:00+00:00");
  busy.pending = "продолжай";
  save(busy);
  save(saved("idle", "2025-01-01T00:00:00+00:00"));  // pending written as ""
  raw_chat("absent", "2025-01-01T00:00:00+00:00", R"({"id":"absent"})");
  raw_chat("nulled", "2025-01-01T00:00:00+00:00", R"({"id":"nulled","pending":null})");
  EXPECT_EQ(count_pending_chats(*store).value(), 1u);
}

TEST_F(ListsFixture, AMalformedDocAffectsOnlyItsOwnRow) {
  Chat live = saved("live", "2025-01-03T00:00:00+00:00", 3);
  live.parent_id = "root0001";
  save(live);
  Chat arch = saved("arch", "2025-01-02T00:00:00+00:00");
  arch.archived = true;
  arch.pending = "x";
  save(arch);
  raw_chat("broken", "2025-01-01T00:00:00+00:00", R"({"archived":true,"pending":"x")");
  // A title that is not text makes its row unreadable: it is left out, the rest stays.
  sql("INSERT INTO chats(id,title,created_at,updated_at,doc) VALUES('blob',X'41','t','2025-01-04','{}')");

  auto list = list_chats(*store).value();
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"live", "broken"}));
  EXPECT_EQ(list[0].parent_id, "root0001");
  EXPECT_EQ(list[0].msg_count, 3u);
  EXPECT_EQ(list[1].parent_id, "");
  EXPECT_EQ(ids_of(list_archived_chats(*store).value()), std::vector<std::string>{"arch"});
  EXPECT_EQ(count_pending_chats(*store).value(), 1u);
}

TEST_F(ListsFixture, AFailingStatementIsAnErrorNeverAShortList) {
  save(saved("a", "2025-01-02T00:00:00+00:00"));
  save(saved("b", "2025-01-02T00:00:00+00:00"));
  // The oldest chat, read last by every list, has an id, title and doc longer than the
  // connection may read: the step on it fails after the others were read.
  const std::string big(2000, 'x');
  raw_chat(big, "2025-01-01T00:00:00+00:00", R"({"pending":"x","pad":")" + big + R"("})");
  // The two chat lists read through the lists connection, the others through the writer's.
  auto limit_length = [&](int n) {
    store->with_db([&](sqlite3* db) { return sqlite3_limit(db, SQLITE_LIMIT_LENGTH, n); });
    store->with_reader(ChatStore::Reader::Lists, [&](sqlite3* db) { return sqlite3_limit(db, SQLITE_LIMIT_LENGTH, n); });
  };
  limit_length(1000);
  EXPECT_FALSE(list_chats(*store));
  EXPECT_FALSE(list_chat_ids(*store));
  // The archived list and the pending count read columns only: the live chat's long id and
  // doc are never read by them.
  EXPECT_TRUE(list_archived_chats(*store));
  EXPECT_EQ(count_pending_chats(*store).value(), 0u);
  limit_length(1'000'000'000);
  EXPECT_EQ(list_chat_ids(*store).value().size(), 3u);

  sql("DROP INDEX idx_chats_list; ALTER TABLE chats DROP COLUMN msg_count");  // the list statement can no longer be prepared
  auto live = list_chats(*store);
  ASSERT_FALSE(live);
  EXPECT_NE(live.error().message.find("msg_count"), std::string::npos) << live.error().message;
  EXPECT_FALSE(list_archived_chats(*store));
  sql("DROP TABLE chats");
  EXPECT_FALSE(list_chat_ids(*store));
  EXPECT_FALSE(count_pending_chats(*store));
}

namespace {

// The lists as they were computed from the documents and the message rows before the summary
// columns: the reference the columns must answer as.
const char* const kOldSummary =
    "SELECT c.id, c.title, c.project, c.updated_at,"
    " (SELECT COUNT(*) FROM messages m WHERE m.chat_id=c.id), c.pinned, c.tag,"
    " CASE WHEN json_valid(c.doc) THEN COALESCE(json_extract(c.doc,'$.parent_id'),'') ELSE '' END"
    " FROM chats c"
    " WHERE CASE WHEN json_valid(c.doc) THEN COALESCE(json_extract(c.doc,'$.archived'),0) ELSE 0 END = ";
const char* const kOldPending =
    "SELECT COUNT(*) FROM chats WHERE CASE WHEN json_valid(doc)"
    " THEN json_extract(doc,'$.pending') IS NOT NULL AND json_extract(doc,'$.pending') != '' ELSE 0 END";

std::string dump(const std::vector<ChatSummary>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(chat_summary_to_json(s));
  return out.dump();
}

// Both lists and the pending count, the old way and the store's way, side by side.
void expect_lists_as_before(ChatStore& store) {
  auto old_list = [&](const std::string& tail) {
    return store.with_db([&](sqlite3* db) {
      Stmt st(db, std::string(kOldSummary) + tail);
      return dump(read_chat_summaries(st).value());
    });
  };
  EXPECT_EQ(dump(list_chats(store).value()), old_list("0 ORDER BY c.pinned DESC, c.updated_at DESC"));
  EXPECT_EQ(dump(list_archived_chats(store).value()), old_list("1 ORDER BY c.updated_at DESC"));
  std::int64_t pending = store.with_db([](sqlite3* db) {
    Stmt st(db, kOldPending);
    return st.step() == SQLITE_ROW ? st.int64(0) : -1;
  });
  EXPECT_EQ(static_cast<std::int64_t>(count_pending_chats(store).value()), pending);
}

}  // namespace

TEST(ListsMigration, TheColumnsOfAnOlderStoreAnswerAsItsDocumentsDid) {
  TempHome t;
  std::filesystem::create_directories(t / "d");
  const auto db = (t / "d" / "chats.sqlite3").string();
  // A store of the version before the columns, with documents of every odd shape.
  const std::string sql = R"SQL(
CREATE TABLE chats (id TEXT PRIMARY KEY, title TEXT NOT NULL, project TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, doc TEXT NOT NULL, pinned INTEGER NOT NULL DEFAULT 0,
  tag TEXT NOT NULL DEFAULT '', super_mode INTEGER NOT NULL DEFAULT 0, super_project_path TEXT NOT NULL DEFAULT '');
CREATE TABLE messages (chat_id TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL,
  ts TEXT NOT NULL DEFAULT '', images TEXT NOT NULL DEFAULT '[]', sent_content TEXT, PRIMARY KEY (chat_id, seq));
INSERT INTO chats(id,title,project,created_at,updated_at,doc,pinned,tag) VALUES
  ('plain','Чат','/p','t','2025-01-05','{"parent_id":"root0001","pending":"x","archived":false}',1,'work'),
  ('arch','a','','t','2025-01-04','{"archived":true,"pending":""}',0,''),
  ('numparent','n','','t','2025-01-04','{"parent_id":7,"pending":0}',0,''),
  ('textarch','s','','t','2025-01-03','{"archived":"yes","pending":null}',0,''),
  ('two','s','','t','2025-01-03','{"archived":2}',0,''),
  ('one','s','','t','2025-01-02','{"archived":1,"parent_id":null,"pending":"продолжай"}',0,''),
  ('broken','b','','t','2025-01-02','{"archived":true,"pending":"x"',0,''),
  ('array','p','','t','2025-01-01','["array","p"]',0,''),
  ('empty','e','','t','2025-01-01','',1,'');
INSERT INTO messages(chat_id,seq,role,content,ts) VALUES ('plain',0,'user','a','t'),('plain',1,'assistant','b','t'),
  ('arch',0,'user','c','t'),('orphan',0,'user','d','t');
)SQL";
  qyx::testing::write_text(t / "old.sql", sql);
  ASSERT_EQ(qyx::testing::command_output("sqlite3 '" + db + "' '.read " + (t / "old.sql").string() + "' 2>&1"), "");
  auto store = open_chat_store(t / "d");
  ASSERT_TRUE(store) << store.error();
  expect_lists_as_before(**store);
  EXPECT_EQ(ids_of(list_chats(**store).value()), (std::vector<std::string>{"plain", "empty", "numparent", "broken", "array"}));

  // Saves keep the columns in step with the documents, also when a chat changes state.
  auto save_one = [&](const std::string& id, bool archived, const std::string& parent, const std::string& pending, int messages) {
    Chat c;
    c.id = id;
    c.title = "t " + id;
    c.created_at = c.updated_at = "2025-01-0" + std::to_string(messages % 9 + 1);
    c.archived = archived;
    c.parent_id = parent;
    c.pending = pending;
    for (int i = 0; i < messages; ++i) c.messages.push_back(Message{"user", "m", "t", {}, {}});
    ASSERT_TRUE(save_chat(**store, c));
  };
  save_one("s1", false, "plain", "дальше", 3);
  save_one("s2", true, "", "", 1);
  save_one("s3", false, "", "", 0);
  expect_lists_as_before(**store);
  save_one("s1", true, "", "", 0);
  save_one("s2", false, "s1", "x", 5);
  expect_lists_as_before(**store);
}
