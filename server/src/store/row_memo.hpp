// What the writing connection last committed of each chat's message rows, as one fingerprint a
// row: a save compares its messages with these and writes only the rows that differ, instead of
// asking SQLite to compare every row of the chat (most of a turn's save, and the part that grew
// with the chat). Only this connection's saves write message rows; a commit by any other
// connection (another process, another store on the same file) changes PRAGMA data_version,
// and the memo is then dropped whole. What a save notes is staged and becomes the memo only
// once its transaction has committed; a failure, a rollback or a savepoint undone drops it,
// and the chat's entry with it, so the next save writes every row again.
// All calls take the writing connection and run under the store's lock.
#pragma once
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/chat_record.hpp"

namespace qyx::store::row_memo {

// The fingerprint of one message row as save_locked writes it.
std::uint64_t row_fingerprint(const Message& m, std::string_view images_text);

// The rows of `chat_id` as last committed on `db`, when known and still true.
const std::vector<std::uint64_t>* committed_rows(sqlite3* db, const std::string& chat_id);

// The chat's entry is dropped at once; `rows` becomes its entry when the transaction commits.
void stage(sqlite3* db, const std::string& chat_id, std::vector<std::uint64_t> rows);
// The chat's entry is dropped and nothing is staged for it (a save whose transaction this
// module cannot follow).
void forget_chat(sqlite3* db, const std::string& chat_id);

// A top-level transaction begins: nothing staged is left from before.
void begin(sqlite3* db);
// How much is staged now, and dropping what was staged after such a mark (a savepoint undone).
std::size_t mark(sqlite3* db);
void drop_after(sqlite3* db, std::size_t mark);
// The transaction committed: what is staged becomes the memo.
void committed(sqlite3* db);
// The transaction was rolled back: what is staged is dropped.
void rolled_back(sqlite3* db);

// The store's writing connection opens: only such a connection keeps a memo (any other one,
// and a connection that was never adopted, writes every row).
void adopt(sqlite3* db);
// The connection closes: everything of it goes.
void forget(sqlite3* db);

}  // namespace qyx::store::row_memo
