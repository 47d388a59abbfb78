#include "store/chat_store.hpp"

#include <sys/stat.h>

#include <set>
#include <span>
#include <vector>

#include "base/diag_log.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "store/chat_record.hpp"
#include "store/row_memo.hpp"
#include "store/search_index.hpp"
#include "store/sqlite.hpp"

namespace qyx::store {

namespace {

// In WAL mode a commit is appended to the log: with synchronous=NORMAL the log is synced at
// each checkpoint rather than at every commit, so a save no longer waits for the disk while it
// holds the writer's lock (every other chat's save queued behind it). A killed process loses
// no committed save; only a power cut may lose the last commits, never the database. A log that
// one large save grew is cut back to 4 MiB (about the checkpoint's bound) when the writer starts
// it over, rather than keeping its largest size on disk.
constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA journal_size_limit=4194304;
CREATE TABLE IF NOT EXISTS chats (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  project TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  doc TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  tag TEXT NOT NULL DEFAULT '',
  super_mode INTEGER NOT NULL DEFAULT 0,
  super_project_path TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_chats_updated ON chats(updated_at DESC);
CREATE TABLE IF NOT EXISTS messages (
  chat_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  ts TEXT NOT NULL DEFAULT '',
  images TEXT NOT NULL DEFAULT '[]',
  sent_content TEXT,
  PRIMARY KEY (chat_id, seq)
);
-- The primary key's own index serves every look-up by chat: a second one on the same columns
-- (made by earlier versions) only doubled the cost of each message write.
DROP INDEX IF EXISTS idx_messages_chat;
CREATE TABLE IF NOT EXISTS queue (
  chat_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  images TEXT NOT NULL DEFAULT '[]',
  force INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (chat_id, seq)
);
)SQL";

std::expected<std::set<std::string>, std::string> column_names(sqlite3* db, const char* table) {
  std::set<std::string> names;
  Stmt st(db, std::string("PRAGMA table_info(") + table + ")");
  if (!st.ok()) return std::unexpected("reading the columns of " + std::string(table) + ": " + sqlite_error(db));
  int rc;
  // SQLite matches column names without regard to ASCII case; so does the check, or a column
  // spelled "Pinned" would be added again and fail the opening.
  while ((rc = st.step()) == SQLITE_ROW)
    if (auto n = st.text(1)) names.insert(core::ascii_lower(*n));
  if (rc != SQLITE_DONE) return std::unexpected("reading the columns of " + std::string(table) + ": " + sqlite_error(db));
  return names;
}

// A store opened without a column would fail every later save of it, so a migration that does
// not go through fails the opening.
std::expected<void, std::string> add_missing_columns(sqlite3* db) {
  struct Col {
    const char* name;
    const char* sql;
  };
  const Col chats_cols[] = {
      {"super_mode", "ALTER TABLE chats ADD COLUMN super_mode INTEGER NOT NULL DEFAULT 0"},
      {"super_project_path", "ALTER TABLE chats ADD COLUMN super_project_path TEXT NOT NULL DEFAULT ''"},
      {"tag", "ALTER TABLE chats ADD COLUMN tag TEXT NOT NULL DEFAULT ''"},
      {"pinned", "ALTER TABLE chats ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0"},
      // The rule by which the chat's artifact ledger was last rebuilt from its history; every
      // save sets it to 0, so the rebuild at start reads only the chats saved since.
      {"ledger_rule", "ALTER TABLE chats ADD COLUMN ledger_rule INTEGER NOT NULL DEFAULT 0"}};
  const Col messages_cols[] = {{"images", "ALTER TABLE messages ADD COLUMN images TEXT NOT NULL DEFAULT '[]'"},
                               {"sent_content", "ALTER TABLE messages ADD COLUMN sent_content TEXT"}};
  auto add = [&](const char* table, std::span<const Col> cols) -> std::expected<void, std::string> {
    // Each column is judged on its own: a database may have gained some of them already.
    auto have = column_names(db, table);
    if (!have) return std::unexpected(have.error());
    for (const Col& c : cols) {
      if (have->contains(c.name)) continue;
      if (auto r = exec(db, c.sql); !r) return std::unexpected(std::string("adding column ") + table + "." + c.name + ": " + r.error());
    }
    return {};
  };
  if (auto r = add("chats", chats_cols); !r) return r;
  return add("messages", messages_cols);
}

// What the chat lists show of a chat without reading its document: written by every save,
// filled once here from the documents and the message rows with the very expressions the lists
// used to evaluate, so the lists answer as before. archived and parent_id have no declared type:
// they keep whatever type the document held (a text "archived" counts as neither state).
std::expected<void, std::string> add_summary_columns(sqlite3* db) {
  // The lists are answered from these indexes alone: the columns added to chats lie after the
  // document in each row, and reading them from the row would read the whole document.
  constexpr const char* kIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_chats_list ON chats(archived, pinned DESC, updated_at DESC, id, title, project,
  msg_count, tag, parent_id);
CREATE INDEX IF NOT EXISTS idx_chats_pending ON chats(has_pending);
CREATE INDEX IF NOT EXISTS idx_chats_ledger ON chats(ledger_rule, id);
)SQL";
  auto have = column_names(db, "chats");
  if (!have) return std::unexpected(have.error());
  if (have->contains("msg_count")) {
    if (auto r = exec(db, kIndexes); !r) return std::unexpected("indexing the summary columns of chats: " + r.error());
    return {};
  }
  constexpr const char* kAdd = R"SQL(
BEGIN;
ALTER TABLE chats ADD COLUMN archived NOT NULL DEFAULT 0;
ALTER TABLE chats ADD COLUMN parent_id NOT NULL DEFAULT '';
ALTER TABLE chats ADD COLUMN has_pending INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chats ADD COLUMN msg_count INTEGER NOT NULL DEFAULT 0;
UPDATE chats SET
  archived = CASE WHEN json_valid(doc) THEN COALESCE(json_extract(doc,'$.archived'),0) ELSE 0 END,
  parent_id = CASE WHEN json_valid(doc) THEN COALESCE(json_extract(doc,'$.parent_id'),'') ELSE '' END,
  has_pending = CASE WHEN json_valid(doc)
    THEN json_extract(doc,'$.pending') IS NOT NULL AND json_extract(doc,'$.pending') != '' ELSE 0 END,
  msg_count = (SELECT COUNT(*) FROM messages m WHERE m.chat_id=chats.id);
COMMIT;
)SQL";
  if (auto r = exec(db, kAdd); !r) {
    if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
    return std::unexpected("adding the summary columns of chats: " + r.error());
  }
  if (auto r = exec(db, kIndexes); !r) return std::unexpected("indexing the summary columns of chats: " + r.error());
  return {};
}

// Older versions kept the messages inside the chat document; move them into rows once. Each
// chat moves whole or not at all (a savepoint per chat); the chats share one transaction so the
// move costs one sync, and an interrupted move is simply done again at the next opening. A chat
// whose move fails keeps its messages in its document (loading reads them from there), so it is
// logged and left for the next opening; a failure that could leave a chat half moved fails the
// whole move, rolled back.
std::expected<void, std::string> move_embedded_messages(sqlite3* db) {
  auto failed = [&](const std::string& what) {
    return std::unexpected("moving messages out of chat documents: " + what + ": " + sqlite_error(db));
  };
  std::vector<std::pair<std::string, std::string>> docs;
  {
    // Only a chat without message rows can have messages to move: the others' documents are
    // not read.
    Stmt all(db, "SELECT id, doc FROM chats WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.chat_id=chats.id)");
    if (!all.ok()) return failed("reading the chats");
    int rc;
    while ((rc = all.step()) == SQLITE_ROW) {
      auto id = all.text(0);
      auto doc = all.text(1);
      if (id && doc) docs.emplace_back(std::move(*id), std::move(*doc));
    }
    if (rc != SQLITE_DONE) return failed("reading the chats");
  }
  Stmt count(db, "SELECT COUNT(*) FROM messages WHERE chat_id=?1");
  Stmt insert(db, "INSERT OR REPLACE INTO messages(chat_id,seq,role,content,ts,images,sent_content) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!count.ok() || !insert.ok()) return failed("preparing the statements");
  if (!exec(db, "BEGIN")) return failed("beginning");
  auto abandon = [&](const std::string& what) {
    auto e = failed(what);
    (void)exec(db, "ROLLBACK");
    return e;
  };
  for (auto& [id, doc] : docs) {
    count.reset();
    count.bind(1, id);
    // A chat whose rows cannot be counted is not moved: its rows may exist, and the document's
    // older copy must never replace them.
    int rc = count.step();
    if (rc != SQLITE_ROW) {
      base::diag_log("ERROR", "chat store: messages of chat " + id +
                                  " not moved out of its document, counting its rows failed: " + sqlite_error(db));
      continue;
    }
    if (count.int64(0) > 0) continue;
    auto chat = parse_chat_doc(doc);
    if (!chat || chat->messages.empty()) continue;
    if (!exec(db, "SAVEPOINT move_chat")) return abandon("opening a savepoint for chat " + id);
    std::string err;
    for (std::size_t i = 0; i < chat->messages.size() && err.empty(); ++i) {
      const Message& m = chat->messages[i];
      insert.reset();
      insert.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, m.role).bind(4, m.content).bind(5, m.ts);
      insert.bind(6, images_json_text(m.images)).bind_opt(7, m.sent_content);
      if (!insert.run()) err = sqlite_error(db);
    }
    insert.reset();
    if (!err.empty()) {
      if (!exec(db, "ROLLBACK TO move_chat")) return abandon("undoing the part-moved chat " + id);
      base::diag_log("ERROR", "chat store: messages of chat " + id +
                                  " not moved out of its document, kept there for the next opening: " + err);
    }
    if (!exec(db, "RELEASE move_chat")) return abandon("closing the savepoint of chat " + id);
  }
  if (!exec(db, "COMMIT")) return abandon("committing");
  return {};
}

// SQLite gives the -wal and -shm files the mode of the database file, but files left by an
// earlier version may be readable by others: they hold the same conversations.
void keep_private(const std::filesystem::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = db_path;
    p += suffix;
    ::chmod(p.c_str(), 0600);
  }
}

}  // namespace

namespace {
// The log's size, in pages, at which a checkpoint is asked for (SQLite's own default bound).
constexpr int kCheckpointPages = 1000;

// The page caches of the connections turns use are bounded well below SQLite's 2 MB, which each
// of them filled as the database grew: every round of turns touched more pages of a larger file,
// and each burst of turns peaked higher than the one before (the writer's cache alone went from
// 0.7 to 1.4 MB over ten rounds of 64 chats). The file's pages stay in the system's file cache.
// The writer keeps the pages a batch of saves changes until its commit (up to 4 MB) rather than
// spilling them into the log mid-batch; past the batch it keeps 512 KB, a chat reader 256 KB.
// The search and list readers, which turns do not use, keep SQLite's default: a search over the
// index reads the same pages again and again.
constexpr const char* kWriterCache = "PRAGMA cache_size=-512; PRAGMA cache_spill=1000;";
constexpr const char* kChatReaderCache = "PRAGMA cache_size=-256;";

// A second connection to the store's file beside the writer's, waiting out a busy writer; null,
// with `failed_text` and the reason logged, when it cannot be opened.
sqlite3* open_side_connection(const std::filesystem::path& path, int flags, const std::string& failed_text) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    base::diag_log("WARN", failed_text + sqlite_error(db));
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}
}  // namespace

ChatStore::ChatStore(std::filesystem::path db_path, sqlite3* db)
    : db_path_(std::move(db_path)), db_(db), checkpointer_(*this) {
  // Replaces SQLite's own hook, which checkpoints inside the commit that crossed the bound.
  sqlite3_wal_hook(db_, &ChatStore::on_wal_commit, this);
  row_memo::adopt(db_);
}

int ChatStore::on_wal_commit(void* self, sqlite3* db, const char* name, int pages) {
  static_cast<ChatStore*>(self)->commits_.fetch_add(1, std::memory_order_relaxed);
  if (pages < kCheckpointPages) return SQLITE_OK;
  if (!static_cast<ChatStore*>(self)->checkpointer_.request()) (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

bool ChatStore::Checkpointer::request() {
  std::lock_guard lk(mu_);
  if (failed_) return false;
  wanted_ = true;
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  cv_.notify_one();
  return true;
}

void ChatStore::Checkpointer::stop() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

// The first commit after a checkpoint that copied the whole log writes the log from its start
// again: that commit syncs the log's new header to the disk and cuts the file back to its bound,
// with the writer's lock held. Left to a save, that sync (a few hundred milliseconds on a busy
// disk) held every save queued behind it, and with them the first answers of every turn of a
// burst; taken here, right after the checkpoint, it mostly falls where no save waits. The
// commit writes the database's first page with its own content.
void ChatStore::start_log_over(std::uint64_t commits_seen) {
  with_db([&](sqlite3* db) {
    if (commits_.load(std::memory_order_relaxed) != commits_seen) return;
    if (!exec(db, "BEGIN IMMEDIATE")) return;
    Stmt version(db, "PRAGMA user_version");
    if (version.ok() && version.step() == SQLITE_ROW) {
      const std::string same = "PRAGMA user_version=" + std::to_string(version.int64(0));
      version = Stmt();
      if (exec(db, same.c_str()) && exec(db, "COMMIT")) return;
    }
    (void)exec(db, "ROLLBACK");
  });
}

void ChatStore::Checkpointer::run(std::stop_token stop) {
  sqlite3* db = open_side_connection(store_.db_path_, SQLITE_OPEN_READWRITE,
                                     "chat store: checkpoint connection not opened, the writer checkpoints: ");
  if (!db) {
    std::lock_guard lk(mu_);
    failed_ = true;
    return;
  }
  // A connection learns that the database is in WAL mode at its first read; a checkpoint
  // before that finds nothing to copy.
  (void)exec(db, "SELECT count(*) FROM sqlite_master");
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, stop, [&] { return wanted_; });
      if (stop.stop_requested()) break;
      wanted_ = false;
    }
    // Passive: it copies what no reader still needs and never holds up the writer. Once it has
    // copied the whole log, the log is started over from here rather than by the next save.
    const std::uint64_t commits = store_.commits_.load(std::memory_order_relaxed);
    int frames = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
      base::diag_log("WARN", "chat store: checkpoint failed: " + sqlite_error(db));
    else if (rc == SQLITE_OK && frames > 0 && copied == frames)
      store_.start_log_over(commits);
  }
  sqlite3_close_v2(db);
}

ChatStore::~ChatStore() {
  // Its connection goes before the writer's, whose close then checkpoints and removes the log.
  checkpointer_.stop();
  // The build uses the writing connection: it ends before anything is closed.
  index_build_.request_stop();
  if (index_build_.joinable()) index_build_.join();
  // The readers go first: the writer's close then checkpoints and removes the WAL file.
  for_each_reader([](ReadConnection& r) {
    if (r.db) {
      forget_kept_statements(r.db);
      sqlite3_close_v2(r.db);
    }
  });
  if (db_) {
    row_memo::forget(db_);
    forget_kept_statements(db_);
    sqlite3_close_v2(db_);
  }
}

void ChatStore::start_index_build() {
  if (index_build_.joinable()) return;
  index_build_ = std::jthread([this](std::stop_token stop) { search_index::build(*this, stop); });
}

void ChatStore::wait_index_build() {
  if (index_build_.joinable()) index_build_.join();
}

std::size_t ChatStore::release_memory() {
  auto page_cache_bytes = [](sqlite3* db) {
    int current = 0, high = 0;
    return sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &current, &high, 0) == SQLITE_OK && current > 0
               ? static_cast<std::size_t>(current)
               : std::size_t(0);
  };
  auto release = [&](sqlite3* db) {
    const std::size_t before = page_cache_bytes(db);
    sqlite3_db_release_memory(db);
    const std::size_t after = page_cache_bytes(db);
    return before > after ? before - after : 0;
  };
  std::size_t freed = with_db(release);
  for_each_reader([&](ReadConnection& r) {
    std::lock_guard lk(r.mu);
    if (r.db) freed += release(r.db);
  });
  return freed;
}

ChatStore::ReadConnection& ChatStore::locked_reader(Reader which) {
  if (which != Reader::Chats) {
    ReadConnection& r = readers_[which == Reader::Search ? 0 : 1];
    r.mu.lock();
    return r;
  }
  const std::size_t start = next_chat_reader_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kChatReaders; ++i) {
    ReadConnection& r = chat_readers_[(start + i) % kChatReaders];
    if (r.mu.try_lock()) return r;
  }
  ReadConnection& r = chat_readers_[start % kChatReaders];
  r.mu.lock();
  return r;
}

bool ChatStore::write_grouped(const std::function<bool(sqlite3*)>& job) {
  GroupedJob mine{&job};
  std::unique_lock q(group_mu_);
  group_queue_.push_back(&mine);
  // Each waiter is woken on its own, when its job is done or the lead is handed to it: one
  // wake-up for all of them after every batch had each of dozens of waiting turns take the lock
  // in turn only to wait again.
  if (group_leader_) {
    mine.wake.wait(q, [&] { return mine.done || mine.lead; });
    if (mine.done) return mine.committed;
  }
  // This thread commits what is queued now, its own job among it, and then hands on: a thread
  // never serves batches for ever while its own caller waits.
  group_leader_ = true;
  std::vector<GroupedJob*> batch;
  batch.swap(group_queue_);
  q.unlock();
  run_batch(batch);
  q.lock();
  for (GroupedJob* j : batch) {
    j->done = true;
    if (j != &mine) j->wake.notify_one();
  }
  if (group_queue_.empty()) {
    group_leader_ = false;
  } else {
    group_queue_.front()->lead = true;
    group_queue_.front()->wake.notify_one();
  }
  return mine.committed;
}

namespace {
thread_local sqlite3* t_grouped_db = nullptr;
}  // namespace

bool ChatStore::in_grouped_job(sqlite3* db) { return db && t_grouped_db == db; }

void ChatStore::run_batch(const std::vector<GroupedJob*>& batch) {
  auto run_one = [](sqlite3* db, GroupedJob& j, search_index::HeldTextWrites* held) {
    if (!exec_kept(db, "SAVEPOINT grouped_save")) return false;
    const std::size_t mark = held ? held->mark() : 0;
    const std::size_t memo_mark = row_memo::mark(db);
    bool ok = false;
    t_grouped_db = db;
    try {
      ok = (*j.job)(db);
    } catch (...) {
      ok = false;
    }
    t_grouped_db = nullptr;
    if (!ok) {
      (void)exec(db, "ROLLBACK TO grouped_save");
      if (held) held->drop_after(mark);
      row_memo::drop_after(db, memo_mark);
    }
    (void)exec_kept(db, "RELEASE grouped_save");
    return ok;
  };
  with_db([&](sqlite3* db) {
    if (exec_kept(db, "BEGIN IMMEDIATE")) {
      row_memo::begin(db);
      {
        // The jobs' full-text writes go in together after the last job, not one segment a job.
        search_index::HeldTextWrites held(db);
        for (GroupedJob* j : batch) j->committed = run_one(db, *j, &held);
        if (auto w = held.write(); w && exec_kept(db, "COMMIT")) {
          row_memo::committed(db);
          return;
        }
      }
      row_memo::rolled_back(db);
      base::diag_log("WARN", "chat store: commit of " + std::to_string(batch.size()) +
                                 " saves failed, each is tried on its own: " + sqlite_error(db));
      (void)exec(db, "ROLLBACK");
    }
    // Each job alone, in a transaction of its own: one that cannot be written fails by itself.
    for (GroupedJob* j : batch) {
      j->committed = false;
      if (!exec(db, "BEGIN IMMEDIATE")) continue;
      row_memo::begin(db);
      if (run_one(db, *j, nullptr) && exec(db, "COMMIT")) {
        row_memo::committed(db);
        j->committed = true;
        continue;
      }
      row_memo::rolled_back(db);
      (void)exec(db, "ROLLBACK");
    }
  });
}

sqlite3* ChatStore::reader_db(ReadConnection& r) {
  if (r.db || r.failed) return r.db;
  sqlite3* db = open_side_connection(db_path_, SQLITE_OPEN_READONLY,
                                     "chat store: read-only connection not opened, reads share the writer's: ");
  if (!db) {
    r.failed = true;
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  // A failure leaves SQLite's default: a larger cache, nothing wrong.
  if (&r >= chat_readers_ && &r < chat_readers_ + kChatReaders) (void)exec(db, kChatReaderCache);
  r.db = db;
  return db;
}

std::expected<ChatStorePtr, std::string> open_chat_store(const std::filesystem::path& dir) {
  if (auto r = core::ensure_dir(dir); !r) return std::unexpected(r.error());
  auto path = dir / "chats.sqlite3";
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string e = sqlite_error(db);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  // The database holds the user's conversations: keep it private.
  ::chmod(path.c_str(), 0600);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  (void)exec(db, kWriterCache);
  if (auto r = exec(db, kSchema); !r) {
    sqlite3_close_v2(db);
    return std::unexpected(r.error());
  }
  if (auto r = add_missing_columns(db); !r) {
    sqlite3_close_v2(db);
    return std::unexpected(r.error());
  }
  if (auto r = search_index::drop_orphan_triggers(db); !r) {
    sqlite3_close_v2(db);
    return std::unexpected(r.error());
  }
  if (auto r = move_embedded_messages(db); !r) {
    base::diag_log("ERROR", "chat store: " + r.error());
    sqlite3_close_v2(db);
    return std::unexpected(r.error());
  }
  if (auto r = add_summary_columns(db); !r) {
    sqlite3_close_v2(db);
    return std::unexpected(r.error());
  }
  const bool indexed = search_index::prepare(db);
  keep_private(path);
  auto store = std::make_shared<ChatStore>(path, db);
  if (indexed && search_index::needs_build(db)) store->start_index_build();
  return store;
}

}  // namespace qyx::store
