/*
 * Exercises the chat store's operations on a real SQLite database: creating, saving, merging,
 * updating and loading chats, their queues and resume messages, and the store's handling of its
 * log, statements and page caches. Each test gets a fresh store in a temporary home, acts through
 * the store's calls, and then looks at the outcome from another side, such as the reloaded chat,
 * raw SQL on the tables, the log or trace file, or a second connection. Failures are provoked
 * inside SQLite itself, by triggers that raise, a view with a row that cannot be computed or a
 * lowered length limit, so the error handling runs on real SQLite errors.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <filesystem>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "common/core/json_read.hpp"
#include "store/chat_lists.hpp"
#include "store/chat_ops.hpp"
#include "store/chat_search.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::store;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempHome;

namespace {

// The member order matters: members are destroyed in reverse, so store lets go of its database
// before t is torn down.
struct OpsFixture : ::testing::Test {
  TempHome t;
  ChatStorePtr store;
  void SetUp() override {
    // ResumeMessages looks for its trace under the temporary home, so trace settings inherited
    // from the calling shell are cleared before the store opens.
    t.env.unset("QYX_TRACE");
    t.env.unset("QYX_TRACE_DIR");
    store = *open_chat_store(t / "d");
  }
  // Runs on the same connection the saves use, which is why TEMP tables and triggers made here
  // also see later saves. A failed ASSERT leaves this helper only; the calling test goes on,
  // marked as failed.
  void sql(const std::string& s) {
    auto r = store->with_db([&](sqlite3* db) { return exec(db, s.c_str()); });
    ASSERT_TRUE(r) << r.error();
  }
  // Gives the first column of each row as text; a value that does not read as text is turned into
  // its integer's digits, so sequence numbers and counts compare as strings. Callers that take [0]
  // need a query that yields at least one row.
  std::vector<std::string> column(const std::string& q) {
    return store->with_db([&](sqlite3* db) {
      std::vector<std::string> out;
      Stmt st(db, q);
      while (st.step() == SQLITE_ROW) out.push_back(st.text(0).value_or(std::to_string(st.int64(0))));
      return out;
    });
  }
  // Reads the file anew at each call, so a test sees what has been logged up to that moment.
  std::string log() { return read_text(t / "h/data/logs/server.log"); }
  // Without a third argument sent_content stays unset, which is different from an empty sent form.
  static Message msg(std::string role, std::string content, std::optional<std::string> sent = std::nullopt) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    m.sent_content = std::move(sent);
    return m;
  }
};

}  // namespace

TEST_F(OpsFixture, CreateGivesATitledSavedChat) {
  // The title is nothing but whitespace, so trimming leaves it empty and the default title takes
  // its place; below, "  a  " is trimmed to "a".
  auto c = create_chat(*store, " \t", "/p").value();
  EXPECT_EQ(c.title, "Новый чат");
  // An id is exactly eight lowercase hex digits: finding no character outside that set gives npos.
  EXPECT_TRUE(c.id.size() == 8 && c.id.find_first_not_of("0123456789abcdef") == std::string::npos) << c.id;
  EXPECT_EQ(c.created_at, c.updated_at);
  EXPECT_TRUE(c.auto_tune);
  EXPECT_TRUE(c.web_search);
  EXPECT_EQ(c.stats, json::object());
  EXPECT_EQ(c.project_path, "/p");
  EXPECT_EQ(create_chat(*store, "  a  ", "").value().title, "a");
  auto loaded = load_chat(*store, c.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, c);
}

TEST_F(OpsFixture, CreateNeverOverwritesOnAnIdCollision) {
  auto first = create_chat(*store, "old", "", [] { return std::string("abcd0001"); }).value();
  int calls = 0;
  // The generator first repeats the id already taken and then offers a free one. Creation has to
  // notice the clash and ask again, so the second chat lands on abcd0002 while the row of abcd0001
  // keeps its title.
  auto second = create_chat(*store, "new", "", [&] { return ++calls == 1 ? std::string("abcd0001") : std::string("abcd0002"); }).value();
  EXPECT_EQ(second.id, "abcd0002");
  EXPECT_EQ(load_chat(*store, "abcd0001")->title, "old");
  EXPECT_EQ(load_chat(*store, "abcd0002")->title, "new");
}

TEST_F(OpsFixture, SaveAndLoadKeepMessagesAndFirstCreatedAt) {
  auto c = create_chat(*store, "x", "").value();
  c.messages = {msg("user", "a", "a+"), msg("assistant", "b"), msg("user", "c", "c+")};
  c.messages[1].images = {"data:image/png;base64,AA=="};
  ASSERT_TRUE(save_chat(*store, c));
  auto l = load_chat(*store, c.id);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->messages, c.messages);
  // The message bodies live in their own rows; the document keeps just an empty array, so a
  // history is not stored twice.
  auto doc = column("SELECT doc FROM chats WHERE id='" + c.id + "'")[0];
  EXPECT_NE(doc.find("\"messages\":[]"), std::string::npos);

  // The created_at column is written once and survives later saves, while the document takes
  // whatever the chat carries. The load answers from the document, hence the two different dates
  // expected below.
  std::string first_created = c.created_at;
  c.created_at = "2000-01-01T00:00:00+00:00";
  // Growing to five messages and then cutting to two shows that the rows past the new end, 2 to 4,
  // are removed and just 0 and 1 remain.
  c.messages = {msg("user", "1"), msg("user", "2"), msg("user", "3"), msg("user", "4"), msg("user", "5")};
  save_chat(*store, c);
  c.messages.resize(2);
  save_chat(*store, c);
  EXPECT_EQ(column("SELECT created_at FROM chats WHERE id='" + c.id + "'")[0], first_created);
  EXPECT_EQ(load_chat(*store, c.id)->created_at, "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(column("SELECT seq FROM messages WHERE chat_id='" + c.id + "' ORDER BY seq"),
            (std::vector<std::string>{"0", "1"}));
}

// A save writes the rows of the messages that changed and removes those past the end; the
// others are left as they are, so a long chat's save costs what its change costs.
TEST_F(OpsFixture, ASaveWritesOnlyTheRowsWhoseMessageChanged) {
  auto c = create_chat(*store, "x", "").value();
  c.messages = {msg("user", "a"), msg("assistant", "b"), msg("user", "c", "c+"), msg("assistant", "d")};
  ASSERT_TRUE(save_chat(*store, c));
  // This table is the journal of row writes. Being TEMP, it and its triggers belong to this one
  // connection and leave the store's own schema as it is.
  sql("CREATE TEMP TABLE written(op TEXT, seq INTEGER)");
  // A DELETE trigger has no NEW row and an INSERT trigger no OLD one, so the sequence number is
  // taken from whichever exists. A row rewritten by replacing it would be logged as INSERT, so an
  // expected "UPDATE 1" also proves the row was changed in place.
  for (const char* op : {"INSERT", "UPDATE", "DELETE"})
    sql(std::string("CREATE TEMP TRIGGER w_") + op + " AFTER " + op + " ON main.messages BEGIN INSERT INTO written VALUES('" +
        op + "', " + (std::string_view(op) == "DELETE" ? "OLD" : "NEW") + ".seq); END");
  struct Case {
    const char* what;
    std::function<void(std::vector<Message>&)> change;
    std::vector<std::string> written;
  };
  // The cases build on each other, since c.messages carries over. Four messages (0 to 3) become
  // five with the appended one, which is why cutting to two deletes 2, 3 and 4, and clearing then
  // has only 0 and 1 left. Reordering the cases changes the expected rows.
  const Case cases[] = {
      {"unchanged", [](auto&) {}, {}},
      {"one appended", [](auto& m) { m.push_back(msg("user", "e")); }, {"INSERT 4"}},
      {"one changed in the middle", [](auto& m) { m[1].content = "b2"; }, {"UPDATE 1"}},
      {"its sent form dropped", [](auto& m) { m[2].sent_content.reset(); }, {"UPDATE 2"}},
      {"images added", [](auto& m) { m[0].images = {"data:image/png;base64,AA=="}; }, {"UPDATE 0"}},
      {"cut to two", [](auto& m) { m.resize(2); }, {"DELETE 2", "DELETE 3", "DELETE 4"}},
      {"all gone", [](auto& m) { m.clear(); }, {"DELETE 0", "DELETE 1"}},
  };
  for (const auto& k : cases) {
    // Clearing the journal before each save leaves only that save's writes to compare.
    sql("DELETE FROM written");
    k.change(c.messages);
    ASSERT_TRUE(save_chat(*store, c)) << k.what;
    // Ordering by rowid compares the writes in the order they happened, so deletions are expected
    // from the lowest sequence number up.
    EXPECT_EQ(column("SELECT op || ' ' || seq FROM written ORDER BY rowid"), k.written) << k.what;
    auto l = load_chat(*store, c.id);
    ASSERT_TRUE(l) << k.what;
    EXPECT_EQ(l->messages, c.messages) << k.what;
  }
}

// The merge is built outside the store's lock: a change saved while it is built is not lost,
// the merge is built again on the newer chat; a refusal asked under the lock stores nothing.
TEST_F(OpsFixture, SaveOverStoredBuildsAgainOnAChangeSavedMeanwhile) {
  auto c = create_chat(*store, "x", "").value();
  c.messages = {msg("user", "a")};
  ASSERT_TRUE(save_chat(*store, c));
  int builds = 0;
  // The result has two layers: the outer one says whether the store failed, the inner bool whether
  // the chat was stored. A refusal or a declined build is therefore a success holding false.
  auto r = save_over_stored(*store, c.id, [&](std::optional<Chat> stored) -> std::optional<Chat> {
    ++builds;
    EXPECT_TRUE(stored && stored->messages.empty());  // the doc alone: its rows are not read
    // The competing change is made from within the first build, so it surely lands between the
    // read and the write. It happens once; repeating it at each build would make every merge stale
    // again.
    if (builds == 1) EXPECT_TRUE(update_chat(*store, c.id, [](Chat& ch) { ch.tag = "red"; }));
    Chat out = *stored;
    out.messages = {msg("user", "a"), msg("assistant", "b")};
    return out;
  });
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(builds, 2);
  auto l = load_chat(*store, c.id);
  EXPECT_EQ(l->tag, "red");
  EXPECT_EQ(l->messages.size(), 2u);

  // The last argument is the check asked under the lock. It answers false, so the title "no" that
  // the build has already set must not reach the database.
  auto refused = save_over_stored(
      *store, c.id, [&](std::optional<Chat> stored) { stored->title = "no"; return stored; }, [] { return false; });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // Here the build itself returns no chat, which also means that nothing is stored.
  auto declined = save_over_stored(*store, c.id, [](std::optional<Chat>) { return std::optional<Chat>(); });
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  EXPECT_EQ(load_chat(*store, c.id)->title, "x");

  // A chat that is gone is given as nothing and stored whole from what the build returns.
  Chat fresh = c;
  fresh.id = "newchat1";
  auto made = save_over_stored(*store, fresh.id, [&](std::optional<Chat> stored) {
    EXPECT_FALSE(stored);
    return std::optional<Chat>(fresh);
  });
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(load_chat(*store, fresh.id)->messages, fresh.messages);
}

// A save that borrows its history stores the messages of the chat it is given and indexes them
// and its tool events, whatever messages the build left in its own chat; the members it names
// are neither read from the stored doc nor written from the built chat, but by their sources.
TEST_F(OpsFixture, SaveOverStoredStoresTheHistoryAndMembersItBorrows) {
  auto c = create_chat(*store, "x", "").value();
  c.todos = {nlohmann::json{{"text", "старое"}}};
  c.tool_events = {nlohmann::json{{"kind", "note"}, {"text", "прежнее"}}};
  ASSERT_TRUE(save_chat(*store, c));
  Chat history = c;
  history.messages = {msg("user", "гиацинт"), msg("assistant", "ответ")};
  history.tool_events = {nlohmann::json{{"kind", "note"}, {"text", "мандрагора"}}};
  constexpr std::string_view replaced[] = {"todos", "tool_events"};
  const core::MemberSource members[] = {{"tool_events", [&](core::JsonWriter& w) {
                                           core::Codec<std::vector<nlohmann::json>>::write(w, history.tool_events, {});
                                         }}};
  // The history is held by pointer and the member source captures it by reference, so history has
  // to outlive the save.
  BorrowedParts borrowed{&history, replaced, members};
  auto r = save_over_stored(
      *store, c.id,
      [&](std::optional<Chat> stored) {
        // Both lists were saved non-empty above; the build sees them empty because named members
        // are skipped when the stored document is read.
        EXPECT_TRUE(stored && stored->todos.empty() && stored->tool_events.empty());
        // A decoy: the build puts its own word in both the messages and the tool events. It must
        // be neither loaded nor found by search afterwards.
        stored->messages = {msg("user", "чужое")};
        stored->tool_events = {nlohmann::json{{"kind", "note"}, {"text", "чужое"}}};
        return stored;
      },
      {}, borrowed);
  ASSERT_TRUE(r && *r);
  auto l = load_chat(*store, c.id);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->messages, history.messages);
  EXPECT_EQ(l->tool_events, history.tool_events);
  EXPECT_TRUE(l->todos.empty());
  // One word comes from a borrowed message and the other from a borrowed tool event, so each must
  // be found once through the index.
  for (const char* word : {"гиацинт", "мандрагора"}) {
    auto hits = search_chats(*store, word, 5, SearchPath::IndexLookup);
    ASSERT_TRUE(hits) << word;
    EXPECT_EQ(hits->size(), 1u) << word;
  }
  EXPECT_TRUE(search_chats(*store, "чужое", 5, SearchPath::IndexLookup).value().empty());
}

// A save runs statements the connection prepared once; each comes back reset and unbound, and
// the store's close finalizes them (else the connection would stay open, its WAL file behind).
TEST_F(OpsFixture, SavesReuseTheirStatementsAndTheCloseFinalizesThem) {
  // Walks SQLite's own list of statements on the connection, which holds every statement that is
  // prepared and not yet finalized.
  auto open_statements = [&] {
    return store->with_db([](sqlite3* db) {
      int n = 0;
      for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st)) ++n;
      return n;
    });
  };
  auto c = create_chat(*store, "x", "").value();
  c.messages = {msg("user", "a"), msg("assistant", "b")};
  ASSERT_TRUE(save_chat(*store, c));
  // The baseline is taken after saves have already run, so the kept statements are prepared by
  // now. A statement left over by each of the ten saves below would raise the count.
  const int kept = open_statements();
  EXPECT_GT(kept, 0);
  for (int i = 0; i < 10; ++i) {
    c.messages.push_back(msg("user", "m" + std::to_string(i)));
    ASSERT_TRUE(save_chat(*store, c));
  }
  EXPECT_EQ(open_statements(), kept);
  EXPECT_EQ(load_chat(*store, c.id)->messages, c.messages);

  store->with_db([](sqlite3* db) {
    sqlite3_stmt* first = nullptr;
    {
      // The inner scope ends the first use. Its Stmt must hand the statement back instead of
      // finalizing it, so the second request gets the same raw pointer.
      Stmt st = kept_statement(db, "SELECT ?1");
      first = st.raw();
      EXPECT_EQ(st.bind(1, std::string_view("x")).step(), SQLITE_ROW);
    }
    Stmt again = kept_statement(db, "SELECT ?1");
    EXPECT_EQ(again.raw(), first);
    EXPECT_EQ(again.step(), SQLITE_ROW);
    // The first use bound "x". Reading NULL here shows the binding was cleared, so one save's
    // values cannot leak into the next.
    EXPECT_TRUE(again.is_null(0));
    return 0;
  });
  // SQLite removes the WAL file when the last connection to a database closes cleanly. A statement
  // still open would keep the connection alive, so the file's absence after the reset shows that
  // all were finalized.
  const std::string wal = store->db_path().string() + "-wal";
  EXPECT_TRUE(std::filesystem::exists(wal));
  store.reset();
  EXPECT_FALSE(std::filesystem::exists(wal));
}

// A commit does not sync the disk while the writer's lock is held: the log is synced at
// checkpoints (a killed process loses no committed save all the same).
TEST_F(OpsFixture, TheWriterSyncsItsLogAtCheckpointsNotAtEveryCommit) {
  EXPECT_EQ(column("PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
  // The value 1 is NORMAL: in WAL mode commits append to the log without a sync, and the sync
  // comes with a checkpoint.
  EXPECT_EQ(column("PRAGMA synchronous"), (std::vector<std::string>{"1"}));
}

// The checkpoints run on the store's own connection, off the commits: the log is still copied
// into the database once it passes its bound, so it never grows without end.
TEST_F(OpsFixture, TheLogIsCheckpointedOffTheCommits) {
  // Measures the main database file without its log, so growth here means that a checkpoint has
  // copied pages over.
  const auto db_size = [&] { return std::filesystem::file_size(store->db_path()); };
  const auto before = db_size();
  auto c = create_chat(*store, "x", "").value();
  const std::string big(64 * 1024, 'q');
  for (int i = 0; i < 80; ++i) {  // some 5 MB of log: past the bound of 1000 pages
    c.messages.push_back(msg("user", big + std::to_string(i)));
    ASSERT_TRUE(save_chat(*store, c));
  }
  // The checkpoint runs apart from the saves, so the test polls for up to 30 seconds. The 80
  // messages hold 5 MiB and 4 MiB of growth is enough, since the tail of the log may still be
  // waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db_size() < before + 4 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(db_size(), before + 4 * 1024 * 1024);
  EXPECT_EQ(load_chat(*store, c.id)->messages, c.messages);
}

TEST_F(OpsFixture, LoadingUnknownBrokenAndLegacyChats) {
  EXPECT_FALSE(load_chat(*store, "nope"));
  // The document is valid JSON but lacks the title and dates, so the row exists and the load still
  // gives no chat.
  sql("INSERT INTO chats(id,title,created_at,updated_at,doc) VALUES('bad','b','t','t','{\"id\":\"bad\"}')");
  EXPECT_FALSE(load_chat(*store, "bad"));
  // This chat has its messages inside the document and no message rows, and the load must take
  // them from there.
  sql(R"(INSERT INTO chats(id,title,created_at,updated_at,doc) VALUES('leg','l','t','t',
      '{"id":"leg","title":"l","created_at":"t","updated_at":"t","messages":[{"role":"user","content":"old"}]}'))");
  auto l = load_chat(*store, "leg");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->messages.size(), 1u);
  EXPECT_EQ(l->messages[0].content, "old");
}

TEST_F(OpsFixture, AFailingMessageInsertRollsTheWholeSaveBack) {
  auto c = create_chat(*store, "x", "").value();
  c.messages = {msg("user", "kept")};
  save_chat(*store, c);
  // Row 0 is let through and row 1 is refused. RAISE(ABORT) undoes just the failing statement, so
  // the save has to roll back the new title and the rewritten row 0 itself.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.seq=1 BEGIN SELECT RAISE(ABORT,'disk says no'); END");
  Chat changed = c;
  changed.title = "changed";
  changed.messages = {msg("user", "new0"), msg("user", "new1")};
  EXPECT_FALSE(save_chat(*store, changed));
  auto l = load_chat(*store, c.id);
  EXPECT_EQ(l->title, "x");
  EXPECT_EQ(l->messages, c.messages);
  auto text = log();
  // One newline means one log line: a failed save is reported once, not again at each level it
  // passes through.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("[ERROR] chat store: save of chat " + c.id), std::string::npos) << text;
}

TEST_F(OpsFixture, AStepErrorWhileReadingRowsGivesNoChat) {
  auto c = create_chat(*store, "x", "").value();
  c.messages = {msg("user", "a"), msg("user", "b")};
  save_chat(*store, c);
  // The second row's role cannot be computed: the read fails half-way.
  sql("ALTER TABLE messages RENAME TO messages_data");
  // The view takes the table's name, so the load reads it unawares. Row 0 is fine; at row 1 the
  // broken JSON raises an error in the step. The load must give nothing rather than a chat with
  // its history cut short.
  sql("CREATE VIEW messages AS SELECT chat_id, seq, CASE WHEN seq=1 THEN json_extract('{', '$') ELSE role END AS role,"
      " content, ts, images, sent_content FROM messages_data");
  EXPECT_FALSE(load_chat(*store, c.id));
  EXPECT_NE(log().find("[ERROR] chat store: reading the messages of chat " + c.id), std::string::npos);
}

TEST_F(OpsFixture, UpdateChatChangesUnderOneHold) {
  auto c = create_chat(*store, "x", "").value();
  auto u = update_chat(*store, c.id, [](Chat& ch) { ch.tag = "red"; });
  ASSERT_TRUE(u);
  EXPECT_EQ(u->tag, "red");
  EXPECT_EQ(load_chat(*store, c.id)->tag, "red");
  // The tag is also kept in a column of its own, which has to follow the document.
  EXPECT_EQ(column("SELECT tag FROM chats WHERE id='" + c.id + "'")[0], "red");
  // The callback must not run for an unknown id, and the error says not_found, which sets it apart
  // from a failed write.
  auto missing = update_chat(*store, "missing", [](Chat&) { FAIL(); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST_F(OpsFixture, RefusedWritesAreErrorsAndLeaveNothing) {
  auto kept = create_chat(*store, "kept", "").value();
  // Saves are upserts, so the one trigger refuses the update as well.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON chats BEGIN SELECT RAISE(FAIL,'boom'); END");

  auto created = create_chat(*store, "new", "");
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message.find("boom"), std::string::npos) << created.error().message;
  // The chat was refused, not missing; callers can tell the two apart by not_found.
  EXPECT_FALSE(created.error().not_found());

  auto updated = update_chat(*store, kept.id, [](Chat& ch) {
    ch.tag = "red";
    ch.messages = {msg("user", "lost")};
  });
  ASSERT_FALSE(updated);
  EXPECT_FALSE(updated.error().not_found());
  EXPECT_NE(updated.error().message.find("boom"), std::string::npos) << updated.error().message;

  EXPECT_EQ(column("SELECT id FROM chats"), std::vector<std::string>{kept.id});
  EXPECT_EQ(*load_chat(*store, kept.id), kept);
  EXPECT_NE(log().find("[ERROR] chat store: save of chat " + kept.id + " failed"), std::string::npos);
}

TEST_F(OpsFixture, QueueReadCutShortIsAnError) {
  auto c = create_chat(*store, "x", "").value();
  ASSERT_TRUE(save_queue(*store, c.id,
                         {json{{"text", "first"}, {"force", true}}, json{{"text", std::string(2000, 'z')}, {"force", true}}}));
  // The second row is longer than the connection may read, so the step on it fails.
  store->with_db([](sqlite3* db) { return sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000); });
  // The first row is readable and forced, yet neither call may return it alone: the load is an
  // error and the take gives an empty list, leaving both rows in place.
  EXPECT_FALSE(load_queue(*store, c.id));
  EXPECT_TRUE(take_forced_queue_items(*store, c.id).empty());
  store->with_db([](sqlite3* db) { return sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1'000'000'000); });
  EXPECT_EQ(load_queue(*store, c.id).value().size(), 2u);  // nothing was taken
}

TEST_F(OpsFixture, QueueRoundTrip) {
  auto c = create_chat(*store, "x", "").value();
  // The bare 5 is not an object and is skipped, but sequence numbers follow the position in the
  // input, so the rows are 0, 2 and 3 and the returned count is 3.
  auto n = save_queue(*store, c.id,
                      {json{{"text", "a"}, {"created_at", "t0"}}, json(5), json{{"text", "b"}, {"force", true}},
                       json{{"text", "c"}, {"images", json::array({1})}}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(column("SELECT seq FROM queue ORDER BY seq"), (std::vector<std::string>{"0", "2", "3"}));
  EXPECT_EQ(column("SELECT images FROM queue WHERE seq=3")[0], "[1]");
  auto q = load_queue(*store, c.id).value();
  ASSERT_EQ(q.size(), 3u);
  // The loaded item has exactly text, images and force: missing ones are filled in, and created_at
  // is not given back.
  EXPECT_EQ(q[0], (json{{"text", "a"}, {"images", json::array()}, {"force", false}}));
  EXPECT_EQ(q[1], (json{{"text", "b"}, {"images", json::array()}, {"force", true}}));
  // The row keeps [1] as it was given; the number is dropped on reading, because an image has to
  // be a string.
  EXPECT_EQ(q[2]["images"], json::array());
  // Saving replaces the whole queue, so an empty list clears it.
  EXPECT_EQ(*save_queue(*store, c.id, {}), 0u);
  EXPECT_TRUE(load_queue(*store, c.id).value().empty());
}

TEST_F(OpsFixture, ForcedQueueItemsAreTakenAndTheRestStays) {
  auto c = create_chat(*store, "x", "").value();
  auto other = create_chat(*store, "y", "").value();
  ASSERT_TRUE(save_queue(*store, c.id,
                         {json{{"text", "f1"}, {"force", true}, {"images", json::array({"i.png"})}},
                          json{{"text", "keep"}, {"force", false}}, json{{"text", "f2"}, {"force", true}}}));
  // The second chat holds a forced item too, to show that a take is limited to its own chat.
  ASSERT_TRUE(save_queue(*store, other.id, {json{{"text", "other"}, {"force", true}}}));
  // A force flag stored as text is not the boolean true.
  sql("INSERT INTO queue(chat_id, seq, text, images, force, created_at) VALUES('" + c.id +
      "', 9, 'text-flag', '[]', 'true', '')");
  // Taking removes the returned rows and keeps their order: f1 and f2 come out, while "keep" and
  // the row with the text flag stay.
  auto taken = take_forced_queue_items(*store, c.id);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], (json{{"text", "f1"}, {"images", json::array({"i.png"})}, {"force", true}}));
  EXPECT_EQ(taken[1]["text"], "f2");
  EXPECT_EQ(column("SELECT text FROM queue WHERE chat_id='" + c.id + "' ORDER BY seq"),
            (std::vector<std::string>{"keep", "text-flag"}));
  EXPECT_EQ(load_queue(*store, other.id).value().size(), 1u);
  EXPECT_TRUE(take_forced_queue_items(*store, c.id).empty());
}

TEST_F(OpsFixture, ResumeMessages) {
  auto c = create_chat(*store, "x", "").value();
  c.messages = {msg("user", "row")};
  save_chat(*store, c);
  ChatStoreContext ctx{c.id, store};
  // An empty list is ignored, so the chat is not saved and its updated_at stands.
  save_resume_messages(ctx, {});
  EXPECT_EQ(load_chat(*store, c.id)->updated_at, c.updated_at);
  save_resume_messages(ctx, {json{{"role", "user"}, {"content", "hi"}}});
  auto l = load_chat(*store, c.id);
  ASSERT_EQ(l->resume_messages.size(), 1u);
  EXPECT_EQ(l->messages.size(), 1u);  // the rows are untouched
  EXPECT_EQ(column("SELECT updated_at FROM chats")[0], l->updated_at);
  // An unknown chat: one trace line and nothing else.
  save_resume_messages(ChatStoreContext{"ffff0000", store}, {json::object()});
  auto trace = read_text(t / "h/data/traces/ffff0000.jsonl");
  // The whole file is parsed as one JSON value, which works only if exactly one line was written.
  auto line = *core::parse_json(trace);
  EXPECT_EQ(line["kind"], "resume_save_error");
  EXPECT_EQ(line["chat"], "ffff0000");
  EXPECT_EQ(column("SELECT COUNT(*) FROM chats")[0], "1");
  // With no chat context there is nowhere to save; the call just has to return.
  save_resume_messages(std::nullopt, {json::object()});
}

TEST_F(OpsFixture, ABatchThatThrowsIsRolledBackAndLaterSavesLand) {
  auto a = create_chat(*store, "a", "").value();
  auto result = in_one_transaction(*store, [&](sqlite3* db) {
    Chat changed = a;
    changed.title = "in the batch";
    EXPECT_TRUE(save_chat_locked(db, changed));
    // The save before this succeeded inside the batch, so the throw must both become an error
    // result and undo that save.
    throw std::runtime_error("collector broke");
  });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("collector broke"), std::string::npos) << result.error().message;
  // Autocommit is on only when no transaction is open. One left open here would swallow later
  // saves without committing them.
  EXPECT_TRUE(store->with_db([](sqlite3* db) { return sqlite3_get_autocommit(db) != 0; }));
  EXPECT_EQ(load_chat(*store, a.id)->title, "a");

  // A save after the throw is committed: another connection sees it.
  a.title = "after";
  ASSERT_TRUE(save_chat(*store, a));
  sqlite3* other = nullptr;
  // A separate connection sees committed data only, whereas the store's own would also show a
  // pending write.
  ASSERT_EQ(sqlite3_open_v2(store->db_path().c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> titles;
  {
    Stmt st(other, "SELECT title FROM chats");
    while (st.step() == SQLITE_ROW) titles.push_back(st.text(0).value_or(""));
  }
  sqlite3_close_v2(other);
  EXPECT_EQ(titles, std::vector<std::string>{"after"});
}

TEST_F(OpsFixture, SavesInOneTransactionStandOrFallAlone) {
  auto a = create_chat(*store, "a", "").value();
  auto b = create_chat(*store, "b", "").value();
  sql("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.content='boom' BEGIN SELECT RAISE(ABORT,'no'); END");
  a.title = "a2";
  a.messages = {msg("user", "fine")};
  b.title = "b2";
  b.messages = {msg("user", "boom")};
  // The batch as a whole succeeds although the save of b fails. That save must undo its own title
  // change without ending the shared transaction, or a's changes would be lost with it.
  EXPECT_TRUE(in_one_transaction(*store, [&](sqlite3* db) {
    EXPECT_TRUE(save_chat_locked(db, a));
    EXPECT_FALSE(save_chat_locked(db, b));
  }));
  EXPECT_EQ(load_chat(*store, a.id)->title, "a2");
  EXPECT_EQ(load_chat(*store, b.id)->title, "b");
  EXPECT_TRUE(load_chat(*store, b.id)->messages.empty());
}

// A quiet server hands back the connections' page caches: the release frees what the reads
// filled, the store serves the same chats afterwards, and a second release finds nothing left.
TEST_F(OpsFixture, ReleasedPageCachesFreeTheirMemoryAndTheStoreStillServes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    auto c = create_chat(*store, "c" + std::to_string(i), "");
    ASSERT_TRUE(c);
    c->messages = {msg("user", std::string(3000, 'a' + i % 26)), msg("assistant", "ответ " + std::to_string(i))};
    ASSERT_TRUE(save_chat(*store, *c));
    ids.push_back(c->id);
  }
  // Checks every chat's content and, by touching all of them and the list, fills the page caches
  // that the release is to empty.
  auto everything_reads = [&] {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto c = load_chat(*store, ids[i]);
      if (!c || c->messages.size() != 2 || c->messages[1].content != "ответ " + std::to_string(i)) return false;
    }
    auto list = list_chats(*store);
    return list && list->size() == ids.size();
  };
  ASSERT_TRUE(everything_reads());
  EXPECT_GT(store->release_memory(), 40u * 4096);
  EXPECT_TRUE(everything_reads());
  (void)store->release_memory();
  // The reads above filled the caches again, so the release just before this one, its result
  // dropped, empties them; this one must then find nothing to free.
  EXPECT_EQ(store->release_memory(), 0u);
}
