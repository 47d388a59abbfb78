// A thin owner of SQLite handles: a connection and prepared statements, failures as values.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::store {

// How much of a statement's or savepoint's journal stays in memory before it goes to a
// temporary file. It is also the size of each piece of that journal in memory, and each piece
// goes to the file in one write call when the journal spills: the unix file layer of SQLite 3.40
// writes at most 128 KB less one byte per call and takes what it could not write for a full
// disk, so with pieces of 128 KB or more every save whose journal spilled failed with "database
// or disk is full" (a long message, a large chat, a migration of many rows). SQLite's own bound.
inline constexpr int kStatementJournalSpill = 64 << 10;
static_assert(kStatementJournalSpill < (128 << 10), "a journal piece must fit in one write call");

// Process-wide settings, before the first connection opens (later they cannot change): the
// server's main and the store's tests call it first, so that both run SQLite as configured
// here. False when SQLite was in use already.
bool configure_sqlite_process();

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(Stmt&& o) noexcept : st_(o.st_), db_(o.db_), kept_(o.kept_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  Stmt& bind(int i, std::string_view text);
  // As bind, without a copy: `text` must stay as it is until the statement is reset or ends.
  Stmt& bind_view(int i, std::string_view text);
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind_null(int i);
  Stmt& bind_opt(int i, const std::optional<std::string>& v) {
    return v ? bind(i, std::string_view(*v)) : bind_null(i);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Runs to completion; true on SQLITE_DONE.
  bool run();
  void reset();

  // Column as text when it holds text (NULL and other types give nothing).
  std::optional<std::string> text(int col) const;
  std::int64_t int64(int col) const;
  bool is_null(int col) const;
  sqlite3_stmt* raw() const { return st_; }
  sqlite3* db() const { return db_; }
  int columns() const { return st_ ? sqlite3_column_count(st_) : 0; }

  // The connection's kept statement for `sql` (see kept_statement).
  static Stmt kept(sqlite3* db, std::string_view sql);

 private:
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  // A kept statement is reset and unbound when this handle ends, not finalized.
  bool kept_ = false;
};

// The statement for `sql`, prepared on the connection's first use of that text and kept for the
// next ones: a save runs the same few statements every time. The handle is used only while its
// user holds the connection (as every statement is); it is reset and unbound when it ends.
inline Stmt kept_statement(sqlite3* db, std::string_view sql) { return Stmt::kept(db, sql); }
// Finalizes the connection's kept statements: called before the connection closes.
void forget_kept_statements(sqlite3* db);

std::string sqlite_error(sqlite3* db);

// Runs one or more statements without results.
std::expected<void, std::string> exec(sqlite3* db, const char* sql);
// As exec for one statement that a connection runs again and again (a savepoint, its release,
// a commit): prepared once and kept, not parsed on every run.
std::expected<void, std::string> exec_kept(sqlite3* db, const char* sql);

}  // namespace qyx::store
