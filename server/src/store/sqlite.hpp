// A thin owner of SQLite handles: a connection and prepared statements, failures as values.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::store {

// Process-wide settings, before the first connection opens (later they cannot change): the
// journal of a savepoint stays in memory up to 256 KB, where SQLite's own bound of 64 KB sent
// most grouped saves of a busy moment through a temporary file, a write call a page, while every
// other queued save waited. False when SQLite was in use already.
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
