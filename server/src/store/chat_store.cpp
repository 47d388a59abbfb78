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
#include "store/sqlite.hpp"

namespace qyx::store {

namespace {

constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode=WAL;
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
CREATE INDEX IF NOT EXISTS idx_messages_chat ON messages(chat_id, seq);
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
      {"pinned", "ALTER TABLE chats ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0"}};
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

// Older versions kept the messages inside the chat document; move them into rows once. Each
// chat moves whole or not at all (a savepoint per chat); the chats share one transaction so the
// move costs one sync, and an interrupted move is simply done again at the next opening.
void move_embedded_messages(sqlite3* db) {
  std::vector<std::pair<std::string, std::string>> docs;
  {
    Stmt all(db, "SELECT id, doc FROM chats");
    if (!all.ok()) return;
    while (all.step() == SQLITE_ROW) {
      auto id = all.text(0);
      auto doc = all.text(1);
      if (id && doc) docs.emplace_back(std::move(*id), std::move(*doc));
    }
  }
  Stmt count(db, "SELECT COUNT(*) FROM messages WHERE chat_id=?1");
  Stmt insert(db, "INSERT OR REPLACE INTO messages(chat_id,seq,role,content,ts,images,sent_content) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!exec(db, "BEGIN")) return;
  for (auto& [id, doc] : docs) {
    count.reset();
    count.bind(1, id);
    if (count.step() == SQLITE_ROW && count.int64(0) > 0) continue;
    auto chat = parse_chat_doc(doc);
    if (!chat || chat->messages.empty()) continue;
    if (!exec(db, "SAVEPOINT move_chat")) continue;
    bool ok = true;
    for (std::size_t i = 0; i < chat->messages.size() && ok; ++i) {
      const Message& m = chat->messages[i];
      insert.reset();
      insert.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, m.role).bind(4, m.content).bind(5, m.ts);
      insert.bind(6, images_json_text(m.images)).bind_opt(7, m.sent_content);
      ok = insert.run();
    }
    insert.reset();
    if (!ok) (void)exec(db, "ROLLBACK TO move_chat");
    (void)exec(db, "RELEASE move_chat");
  }
  if (!exec(db, "COMMIT")) (void)exec(db, "ROLLBACK");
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

ChatStore::~ChatStore() {
  // The readers go first: the writer's close then checkpoints and removes the WAL file.
  for (auto& r : readers_)
    if (r.db) sqlite3_close_v2(r.db);
  if (db_) sqlite3_close_v2(db_);
}

sqlite3* ChatStore::reader_db(ReadConnection& r) {
  if (r.db || r.failed) return r.db;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::diag_log("WARN", "chat store: read-only connection not opened, reads share the writer's: " + sqlite_error(db));
    sqlite3_close_v2(db);
    r.failed = true;
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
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
  if (auto r = exec(db, kSchema); !r) {
    sqlite3_close_v2(db);
    return std::unexpected(r.error());
  }
  if (auto r = add_missing_columns(db); !r) {
    sqlite3_close_v2(db);
    return std::unexpected(r.error());
  }
  move_embedded_messages(db);
  keep_private(path);
  return std::make_shared<ChatStore>(path, db);
}

}  // namespace qyx::store
