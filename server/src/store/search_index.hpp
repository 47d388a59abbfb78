// The search's trigram index: every searchable text (message contents, chat titles and project
// paths, the strings inside recorded tool events, queued prompts) lower-cased as the search
// lower-cases it, in an FTS5 table with the trigram tokenizer, so that a MATCH of a needle of 3
// or more characters gives exactly the texts that contain it. Each text ends in a mark of two
// characters, so that the table's trigrams beginning with a needle of one or two characters also
// give every text holding it. The entries of a chat are written
// in the transaction that writes its rows. Writes that bypass this code (an older build, the
// sqlite3 shell) mark the index incomplete through triggers, and searches then scan until a
// rebuild at the next opening has finished.
#pragma once
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/chat_record.hpp"

namespace qyx::store {

class ChatStore;

namespace search_index {

// Kinds of entries: a message (ref = seq), a text of the chat row (title, project path or a
// tool-event string), a queued prompt (ref = seq).
enum Kind : int { kMessage = 0, kChatText = 1, kQueued = 2 };

// Creates the index's tables on the writing connection at opening; false when this SQLite has
// no FTS5 trigram tokenizer (one WARN; searches scan and saves write no entries). Whether a
// build is needed is then told by needs_build.
bool prepare(sqlite3* db);
// Drops the index's triggers when its state table is gone (dropped by hand): they name that
// table, and every write of the mirrored tables would fail on it. Called at opening before any
// write; prepare makes them again.
std::expected<void, std::string> drop_orphan_triggers(sqlite3* db);
bool available();
bool needs_build(sqlite3* db);

// The state of the index before a write of ours, restored after it inside the same
// transaction: the triggers that catch foreign writes also fire on ours.
std::string state_before_write(sqlite3* db);
std::expected<void, std::string> restore_state(sqlite3* db, const std::string& state);

// Brings the chat's message and chat-row entries to `chat` (as its rows are being written).
// The entries of the messages before `messages_from` are taken to be those of the same rows
// already (a save that found them unchanged), and are neither read nor written. `history`, when
// given, holds the messages and tool events indexed in place of the chat's own.
std::expected<void, std::string> index_chat(sqlite3* db, const Chat& chat, std::size_t messages_from = 0,
                                            const Chat* history = nullptr);
// Brings the chat's queue entries to its queue rows.
std::expected<void, std::string> index_queue(sqlite3* db, const std::string& chat_id);

// The full-text writes of a group of saves, held back while each save runs in a savepoint of its
// own and written together once they have all run: the full-text table writes out its pending
// terms at every savepoint, so a group of saves writing it as they went cost a segment each.
// While one lives on a thread, every entry change of `db` from that thread goes to it; the
// entries' keys are written at once as before, so ids and the keys' rows stay in step within
// each savepoint. One group at a time a thread.
class HeldTextWrites {
 public:
  explicit HeldTextWrites(sqlite3* db);
  ~HeldTextWrites();
  HeldTextWrites(const HeldTextWrites&) = delete;
  HeldTextWrites& operator=(const HeldTextWrites&) = delete;

  // How many writes are held; a save undone by its savepoint drops what it held after that.
  std::size_t mark() const { return ops_.size(); }
  void drop_after(std::size_t mark) { ops_.resize(std::min(mark, ops_.size())); }
  // The held writes in their order, into the transaction still open; then nothing is held.
  std::expected<void, std::string> write();

  struct Op {
    std::int64_t id;
    std::string text;  // lower-cased; unused by a delete
    bool insert;
  };
  // Holds the write when writes are held for `db` on this thread, else writes it now; false
  // when that write failed (the connection's error says why).
  static bool write_or_hold(sqlite3* db, Op op);

 private:
  sqlite3* db_;
  HeldTextWrites* outer_;
  std::vector<Op> ops_;
};

// On a reading connection inside its transaction: whether the index mirrors the store.
bool complete(sqlite3* db);

// The ids of each kind lie in their own range, so that the index is asked for one kind at a time.
struct KindRange {
  std::int64_t first = 0, last = 0;
};
KindRange kind_range(int kind);

// Ascending ids of the entries whose lower-cased text holds every trigram of `needle` (at least
// 3 characters, lower-cased): every text containing the needle, and a few that hold its
// trigrams apart, which the search's own test leaves out.
// Only ids within `within` are read: the index seeks past the others.
std::expected<std::vector<std::int64_t>, std::string> matching_ids(sqlite3* db, std::string_view needle, KindRange within);

// Builds the index of the chats not yet built, in small transactions, logging progress every
// 10 %; returns when complete or asked to stop. Resumes where an interrupted build stopped.
void build(ChatStore& store, std::stop_token stop);

// For tests: called inside each build transaction after its first chat.
void set_build_hook(std::function<void()> hook);

}  // namespace search_index
}  // namespace qyx::store
