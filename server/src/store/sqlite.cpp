/*
 * Wraps SQLite's prepared statements in handles that bind, step and read, with failures returned
 * as values. A handle either owns its statement or borrows one from a process-wide map keyed by
 * connection and SQL text; a borrowed one goes back reset and unbound when the handle ends. A
 * handle whose statement failed to prepare stays usable: its binds do nothing and its run reports
 * failure. The kept statements of a connection must be forgotten before it closes.
 */
#include "store/sqlite.hpp"

#include <map>
#include <mutex>
#include <string>

namespace qyx::store {

namespace {

// Kept statements by connection and text. The lock guards the map only: a statement itself is
// used under its connection's own lock.
struct KeptStatements {
  std::mutex mu;
  // Pairs sort by connection first, so the statements of one connection lie side by side;
  // forget_kept_statements walks that stretch.
  std::map<std::pair<sqlite3*, std::string>, sqlite3_stmt*, std::less<>> map;
};
KeptStatements& kept_statements() {
  static auto* k = new KeptStatements();  // never freed: connections may close while the process ends
  return *k;
}

}  // namespace

Stmt Stmt::kept(sqlite3* db, std::string_view sql) {
  auto& k = kept_statements();
  Stmt out;
  out.db_ = db;
  {
    std::lock_guard lk(k.mu);
    auto it = k.map.find(std::pair<sqlite3*, std::string>(db, std::string(sql)));
    if (it != k.map.end()) {
      out.st_ = it->second;
      out.kept_ = true;
      return out;
    }
  }
  // Prepared without the map's lock, so that other connections do not wait while SQLite parses.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return out;
  }
  std::lock_guard lk(k.mu);
  auto [it, fresh] = k.map.try_emplace(std::pair<sqlite3*, std::string>(db, std::string(sql)), st);
  // When another call stored the same text in between, its statement wins and this duplicate is
  // finalized.
  if (!fresh) sqlite3_finalize(st);
  out.st_ = it->second;
  out.kept_ = true;
  return out;
}

bool configure_sqlite_process() {
  return sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpill) == SQLITE_OK;
}

void forget_kept_statements(sqlite3* db) {
  auto& k = kept_statements();
  std::lock_guard lk(k.mu);
  // The empty text sorts before every other, so this finds the connection's first entry.
  auto it = k.map.lower_bound(std::pair<sqlite3*, std::string>(db, std::string()));
  while (it != k.map.end() && it->first.first == db) {
    sqlite3_finalize(it->second);
    it = k.map.erase(it);
  }
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st_);
    st_ = nullptr;
  }
}

namespace {

void release(sqlite3_stmt* st, bool kept) {
  if (!st) return;
  if (!kept) {
    sqlite3_finalize(st);
    return;
  }
  // The reset ends the statement's run, and clearing the bindings keeps old values, or pointers
  // given to bind_view, from reaching the next user.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

}  // namespace

Stmt::~Stmt() { release(st_, kept_); }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release(st_, kept_);
    st_ = o.st_;
    db_ = o.db_;
    kept_ = o.kept_;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go right
  // after.
  if (st_) sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bind_view(int i, std::string_view text) {
  // A non-null pointer even for an empty view: a null one binds NULL.
  if (st_) sqlite3_bind_text(st_, i, text.empty() ? "" : text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::bind_null(int i) {
  if (st_) sqlite3_bind_null(st_, i);
  return *this;
}

int Stmt::step() { return st_ ? sqlite3_step(st_) : SQLITE_MISUSE; }

bool Stmt::run() {
  int rc;
  // Rows are stepped over and dropped, so a statement that returns some still runs to its end.
  while ((rc = step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

void Stmt::reset() {
  if (st_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

std::optional<std::string> Stmt::text(int col) const {
  if (!st_ || sqlite3_column_type(st_, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  // Asked after the text, as the size then belongs to that form; taking the length from here also
  // keeps embedded zero bytes.
  int n = sqlite3_column_bytes(st_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

std::int64_t Stmt::int64(int col) const { return st_ ? sqlite3_column_int64(st_, col) : 0; }

bool Stmt::is_null(int col) const { return !st_ || sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : sqlite_error(db);
    sqlite3_free(err);
    return std::unexpected(e);
  }
  return {};
}

std::expected<void, std::string> exec_kept(sqlite3* db, const char* sql) {
  Stmt st = kept_statement(db, sql);
  // A statement that cannot be prepared is not kept; exec tries the text afresh and brings its own
  // error message.
  if (!st.ok()) return exec(db, sql);
  if (!st.run()) return std::unexpected(sqlite_error(db));
  return {};
}

}  // namespace qyx::store
