#include "store/chat_ops.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "base/diag_log.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "store/chat_lists.hpp"
#include "store/row_memo.hpp"
#include "store/search_index.hpp"
#include "store/sqlite.hpp"
#include "store/trace.hpp"

namespace qyx::store {

using nlohmann::json;

namespace {

std::string doc_without_messages(const Chat& chat) {
  if (chat.messages.empty()) return chat_to_doc(chat);
  Chat copy = chat;
  copy.messages.clear();
  return chat_to_doc(copy);
}

// The same for a chat the caller owns: its messages are set aside while the doc is written
// rather than copied.
std::string doc_without_messages(Chat& chat, std::span<const core::MemberSource> sources = {}) {
  std::vector<Message> messages = std::move(chat.messages);
  chat.messages.clear();
  std::string doc = chat_to_doc(chat, sources);
  chat.messages = std::move(messages);
  return doc;
}

// The write reads the row's columns, the messages and the texts the search indexes besides the
// doc's text: the fields only the doc holds go once that text is made, rather than being held
// while the save waits its turn behind every other chat's (a turn's resume list is its whole
// conversation).
void drop_doc_only_fields(Chat& chat) {
  chat.resume_messages = std::vector<json>();
  chat.todos = std::vector<json>();
  chat.stats = json();
  chat.kanban = json();
  chat.llm_snapshot.reset();
  chat.history_summary = std::string();
  chat.state = std::string();
  chat.system_prompt = std::string();
  chat.artifact_ledger = std::vector<std::string>();
}

// Ends an open transaction after a failure; its own failure changes nothing.
void rollback(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
}

enum class RowMode { Upsert, CreateOnly };

// The save itself; an error text when anything failed (then nothing of it was kept).
// `doc`, when given, is the chat's doc_without_messages, written before the lock was taken;
// `history`, when given, holds the messages and tool events stored in place of the chat's own.
std::optional<std::string> save_locked(sqlite3* db, const Chat& chat, RowMode mode, bool* id_taken = nullptr,
                                       const std::string* prepared_doc = nullptr, const Chat* history = nullptr) {
  const std::vector<Message>& messages = history ? history->messages : chat.messages;
  const std::string doc = prepared_doc ? std::string() : doc_without_messages(chat);
  const std::string& row_doc = prepared_doc ? *prepared_doc : doc;
  // Inside a caller's transaction (a batch of saves) the save is a savepoint of its own, unless
  // it is a grouped job's, whose savepoint undoes it already.
  const bool nested = !sqlite3_get_autocommit(db);
  const bool covered = nested && ChatStore::in_grouped_job(db);
  if (!covered)
    if (auto r = exec_kept(db, nested ? "SAVEPOINT save_chat" : "BEGIN DEFERRED"); !r) return r.error();
  if (!nested) row_memo::begin(db);
  const std::string index_state = search_index::state_before_write(db);
  auto fail = [&](std::string what) -> std::optional<std::string> {
    std::string err = what + ": " + sqlite_error(db);
    if (covered) return err;
    if (nested) {
      (void)exec(db, "ROLLBACK TO save_chat");
      (void)exec(db, "RELEASE save_chat");
    } else {
      rollback(db);
      row_memo::rolled_back(db);
    }
    return err;
  };
  {
    const char* sql =
        mode == RowMode::Upsert
            ? "INSERT INTO chats(id,title,project,created_at,updated_at,doc,pinned,tag,super_mode,super_project_path,"
              "archived,parent_id,has_pending,msg_count) "
              "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT(id) DO UPDATE SET title=excluded.title, "
              "project=excluded.project, updated_at=excluded.updated_at, doc=excluded.doc, pinned=excluded.pinned, "
              "tag=excluded.tag, super_mode=excluded.super_mode, super_project_path=excluded.super_project_path, "
              "archived=excluded.archived, parent_id=excluded.parent_id, has_pending=excluded.has_pending, "
              "msg_count=excluded.msg_count, ledger_rule=0"
            : "INSERT INTO chats(id,title,project,created_at,updated_at,doc,pinned,tag,super_mode,super_project_path,"
              "archived,parent_id,has_pending,msg_count) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";
    Stmt up = kept_statement(db, sql);
    if (!up.ok()) return fail("prepare chat row");
    up.bind(1, chat.id).bind(2, chat.title).bind(3, chat.project_path).bind(4, chat.created_at);
    up.bind(5, chat.updated_at).bind_view(6, row_doc).bind(7, std::int64_t{chat.pinned}).bind(8, chat.tag);
    up.bind(9, std::int64_t{chat.super_mode}).bind(10, chat.super_project_path);
    up.bind(11, std::int64_t{chat.archived}).bind(12, chat.parent_id).bind(13, std::int64_t{!chat.pending.empty()});
    up.bind(14, static_cast<std::int64_t>(messages.size()));
    if (!up.run()) {
      if (id_taken) *id_taken = sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_PRIMARYKEY;
      return fail("write chat row");
    }
  }
  // The leading rows the memo knows unchanged: their search entries need no look either.
  std::size_t unchanged_rows = 0;
  // The rows become the chat's messages: a row that holds its message already is left as it is
  // (a turn's save changes one or two of them), the others are written, and rows past the last
  // message are removed. Rewriting every row made each save's cost, and the time it held the
  // lock, grow with the length of the chat.
  {
    Stmt put = kept_statement(
        db,
        "INSERT INTO messages(chat_id,seq,role,content,ts,images,sent_content) VALUES(?1,?2,?3,?4,?5,?6,?7) "
        "ON CONFLICT(chat_id,seq) DO UPDATE SET role=excluded.role, content=excluded.content, ts=excluded.ts, "
        "images=excluded.images, sent_content=excluded.sent_content WHERE role IS NOT excluded.role OR content IS NOT "
        "excluded.content OR ts IS NOT excluded.ts OR images IS NOT excluded.images OR sent_content IS NOT "
        "excluded.sent_content");
    if (!put.ok()) return fail("prepare message write");
    // A save inside a caller's own transaction may yet be undone by it, past what the memo
    // follows: it writes every row and leaves the chat out of the memo. A staged save has
    // dropped the chat's entry already, so whatever fails after this point leaves no entry
    // that the rows could contradict.
    const bool memo = !nested || covered;
    const std::vector<std::uint64_t>* before = memo ? row_memo::committed_rows(db, chat.id) : nullptr;
    unchanged_rows = before ? messages.size() : 0;
    std::vector<std::uint64_t> rows;
    rows.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Message& m = messages[i];
      const std::string images = images_json_text(m.images);
      rows.push_back(row_memo::row_fingerprint(m, images));
      if (before && i < before->size() && (*before)[i] == rows.back()) continue;
      unchanged_rows = std::min(unchanged_rows, i);
      put.reset();
      put.bind_view(1, chat.id).bind(2, static_cast<std::int64_t>(i)).bind_view(3, m.role).bind_view(4, m.content);
      put.bind_view(5, m.ts).bind_view(6, images);
      if (m.sent_content) put.bind_view(7, *m.sent_content);
      if (!put.run()) return fail("write message " + std::to_string(i));
    }
    if (!before || before->size() > messages.size()) {
      Stmt cut = kept_statement(db, "DELETE FROM messages WHERE chat_id=?1 AND seq>=?2");
      if (!cut.ok() || !cut.bind(1, chat.id).bind(2, static_cast<std::int64_t>(messages.size())).run())
        return fail("delete message rows");
    }
    if (memo)
      row_memo::stage(db, chat.id, std::move(rows));
    else
      row_memo::forget_chat(db, chat.id);
  }
  // The search entries of the rows left as they were are theirs already: they were written in
  // the transaction that wrote those rows, and only the index's own build writes them besides.
  if (auto r = search_index::index_chat(db, chat, unchanged_rows, history); !r) return fail(r.error());
  if (auto r = search_index::restore_state(db, index_state); !r) return fail(r.error());
  if (covered) return std::nullopt;
  if (auto r = exec_kept(db, nested ? "RELEASE save_chat" : "COMMIT"); !r) {
    std::string err = "commit: " + r.error();
    if (!nested) {
      rollback(db);
      row_memo::rolled_back(db);
    }
    return err;
  }
  if (!nested) row_memo::committed(db);
  return std::nullopt;
}

void log_save_failure(const std::string& id, const std::string& err) {
  base::diag_log("ERROR", "chat store: save of chat " + id + " failed, nothing written: " + err);
}

std::optional<std::vector<std::string>> string_array(const std::string& text) {
  auto v = core::parse_json(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The text of the chat's document; nothing when the row is missing or its doc is not text.
std::optional<std::string> read_doc_text(sqlite3* db, const std::string& id) {
  Stmt st = kept_statement(db, "SELECT doc FROM chats WHERE id=?1");
  if (!st.ok() || st.bind_view(1, id).step() != SQLITE_ROW) return std::nullopt;
  return st.text(0);
}

std::optional<Chat> parse_doc(const std::optional<std::string>& doc, std::span<const std::string_view> skip = {}) {
  if (!doc) return std::nullopt;
  auto parsed = parse_chat_doc(*doc, skip);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The chat's document without its message rows; nothing when the row is missing or unreadable.
std::optional<Chat> read_chat_doc(sqlite3* db, const std::string& id) { return parse_doc(read_doc_text(db, id)); }

// One chat's texts as stored: the doc and the message rows (role, content, ts, images,
// sent_content), read under the lock and parsed after it.
struct StoredTexts {
  std::optional<std::string> doc;
  using Row = std::array<std::optional<std::string>, 5>;
  std::vector<Row> rows;
  bool rows_failed = false;
};

StoredTexts read_stored_texts(sqlite3* db, const std::string& id) {
  StoredTexts out;
  out.doc = read_doc_text(db, id);
  if (!out.doc) return out;
  Stmt rows = kept_statement(db, "SELECT role,content,ts,images,sent_content FROM messages WHERE chat_id=?1 ORDER BY seq");
  if (!rows.ok()) return out;
  rows.bind_view(1, id);
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW)
    out.rows.push_back({rows.text(0), rows.text(1), rows.text(2), rows.text(3), rows.text(4)});
  if (rc != SQLITE_DONE) {
    // A partial list would be saved back as the whole conversation: better no chat than a cut one.
    base::diag_log("ERROR", "chat store: reading the messages of chat " + id + " failed: " + sqlite_error(db));
    out.rows_failed = true;
  }
  return out;
}

std::optional<Chat> chat_of_texts(StoredTexts texts) {
  if (texts.rows_failed) return std::nullopt;
  std::optional<Chat> chat = parse_doc(texts.doc);
  if (!chat) return std::nullopt;
  std::vector<Message> messages;
  // Room for the user's message and the answer a turn adds, without moving the chat into a
  // vector twice its size.
  messages.reserve(texts.rows.size() + 2);
  for (auto& [role, content, ts, images, sent] : texts.rows)
    if (auto m = message_from_row(std::move(role), std::move(content), std::move(ts), std::move(images), std::move(sent)))
      messages.push_back(std::move(*m));
  if (!messages.empty()) chat->messages = std::move(messages);
  return chat;
}

enum class DocWrite { Saved, Declined, Failed };

// A load-change-save of one chat's doc with only the reads and the write under the store's
// lock: `make(doc)` (the stored doc text, nothing when the row is missing) runs after the read
// and gives what `write(db, made)` stores, or nothing to store nothing. The write happens only
// while the stored doc is still the one `make` saw; a save in between starts it over, so no
// field changed meanwhile is lost, and after a few tries the whole runs under one hold.
// The doc is read on a reader, and the write shares its commit with other chats' saves of the
// same moment: many turns saving at once wait for one another only for their own statements.
template <class Make, class Write>
DocWrite over_stored_doc(ChatStore& store, const std::string& id, Make&& make, Write&& write) {
  constexpr int kUnlockedTries = 3;
  for (int attempt = 0; attempt < kUnlockedTries; ++attempt) {
    const std::optional<std::string> base =
        store.with_reader(ChatStore::Reader::Chats, [&](sqlite3* db) { return read_doc_text(db, id); });
    auto made = make(base);
    if (!made) return DocWrite::Declined;
    std::optional<DocWrite> done;
    const bool committed = store.write_grouped([&](sqlite3* db) {
      done.reset();
      if (read_doc_text(db, id) != base) return true;
      done = write(db, *made);
      return *done != DocWrite::Failed;
    });
    if (!committed) return DocWrite::Failed;
    if (done) return *done;
  }
  return store.with_db([&](sqlite3* db) {
    auto made = make(read_doc_text(db, id));
    return made ? write(db, *made) : DocWrite::Declined;
  });
}

}  // namespace

std::string random_chat_id() { return core::uuid_v4_hex().substr(0, 8); }

std::optional<Chat> load_chat_locked(sqlite3* db, const std::string& id) { return chat_of_texts(read_stored_texts(db, id)); }

std::optional<Chat> load_chat_tail(ChatStore& store, const std::string& id) {
  return store.with_reader(ChatStore::Reader::Lists, [&](sqlite3* conn) {
    return in_read_transaction(conn, [&](sqlite3* db) -> std::optional<Chat> {
      std::optional<Chat> chat = read_chat_doc(db, id);
      if (!chat) return std::nullopt;
      // From the newest row back to the last user message that load_chat would keep.
      Stmt rows(db, "SELECT role,content,ts,images,sent_content FROM messages WHERE chat_id=?1 ORDER BY seq DESC");
      if (!rows.ok()) return chat;
      rows.bind(1, id);
      std::vector<Message> tail;
      int rc;
      while ((rc = rows.step()) == SQLITE_ROW) {
        auto m = message_from_row(rows.text(0), rows.text(1), rows.text(2), rows.text(3), rows.text(4));
        if (!m) continue;
        const bool user = m->role == "user";
        tail.push_back(std::move(*m));
        if (user) break;
      }
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        base::diag_log("ERROR", "chat store: reading the messages of chat " + id + " failed: " + sqlite_error(db));
        return std::nullopt;
      }
      if (!tail.empty()) chat->messages.assign(std::make_move_iterator(tail.rbegin()), std::make_move_iterator(tail.rend()));
      return chat;
    });
  });
}

bool save_chat_locked(sqlite3* db, const Chat& chat) {
  auto err = save_locked(db, chat, RowMode::Upsert);
  if (err) log_save_failure(chat.id, *err);
  return !err;
}

Chat new_chat_record(std::string_view title, std::string_view project_path) {
  Chat chat;
  std::string now = core::now_rfc3339();
  auto t = core::trim_unicode(title);
  chat.title = t.empty() ? std::string(kDefaultChatTitle) : std::string(t);
  chat.project_path = std::string(project_path);
  chat.created_at = now;
  chat.updated_at = now;
  chat.auto_tune = true;
  chat.web_search = true;
  chat.stats = json::object();
  return chat;
}

std::expected<Chat, StoreError> insert_new_chat(ChatStore& store, Chat chat, const ChatIdSource& ids) {
  std::optional<std::string> err;
  store.with_db([&](sqlite3* db) {
    // A plain insert: an 8-digit id can collide, and a collision must never overwrite a chat.
    for (int attempt = 0; attempt < 16; ++attempt) {
      chat.id = ids();
      bool taken = false;
      err = save_locked(db, chat, RowMode::CreateOnly, &taken);
      if (!err || !taken) break;
    }
  });
  if (err) {
    log_save_failure(chat.id, *err);
    return std::unexpected(store_failure("creating the chat: " + *err));
  }
  return chat;
}

std::expected<Chat, StoreError> create_chat(ChatStore& store, std::string_view title, std::string_view project_path,
                                            const ChatIdSource& ids) {
  return insert_new_chat(store, new_chat_record(title, project_path), ids);
}

std::optional<Chat> load_chat(ChatStore& store, const std::string& id) {
  // One snapshot on a reader, never the writer's lock; the JSON is parsed after it.
  return chat_of_texts(store.with_reader(ChatStore::Reader::Chats, [&](sqlite3* conn) {
    return in_read_transaction(conn, [&](sqlite3* db) { return read_stored_texts(db, id); });
  }));
}

std::expected<bool, std::string> save_over_stored(ChatStore& store, const std::string& id, const ChatBuilder& build,
                                                  const std::function<bool()>& allow, const BorrowedParts& borrowed) {
  const Chat* history = borrowed.history;
  struct Made {
    Chat chat;
    std::string doc;  // empty when written under the lock
  };
  std::optional<std::string> err;
  const auto outcome = over_stored_doc(
      store, id,
      [&](const std::optional<std::string>& doc) -> std::optional<Made> {
        std::optional<Chat> out = build(parse_doc(doc, borrowed.replaced));
        if (!out) return std::nullopt;
        Made made{std::move(*out), {}};
        if (history) std::vector<Message>().swap(made.chat.messages);
        made.doc = doc_without_messages(made.chat, borrowed.doc_members);
        drop_doc_only_fields(made.chat);
        if (history) std::vector<json>().swap(made.chat.tool_events);
        return made;
      },
      [&](sqlite3* db, const Made& made) {
        if (allow && !allow()) return DocWrite::Declined;
        err = save_locked(db, made.chat, RowMode::Upsert, nullptr, &made.doc, history);
        if (err) log_save_failure(made.chat.id, *err);
        return err ? DocWrite::Failed : DocWrite::Saved;
      });
  if (err) return std::unexpected(*err);
  return outcome == DocWrite::Saved;
}

bool save_chat(ChatStore& store, const Chat& chat) {
  auto err = store.with_db([&](sqlite3* db) { return save_locked(db, chat, RowMode::Upsert); });
  if (err) log_save_failure(chat.id, *err);
  return !err;
}

namespace {

// Ends the batch's transaction however the work leaves: committed on the normal path, rolled
// back when the work throws, so the one connection is never left inside BEGIN (where every
// later save would become part of a transaction nobody commits).
class BatchTransaction {
 public:
  explicit BatchTransaction(sqlite3* db) : db_(db), open_(static_cast<bool>(exec(db, "BEGIN DEFERRED"))) {}
  ~BatchTransaction() {
    if (open_) rollback(db_);
  }
  BatchTransaction(const BatchTransaction&) = delete;
  BatchTransaction& operator=(const BatchTransaction&) = delete;

  std::expected<void, StoreError> commit() {
    if (!open_) return {};
    open_ = false;
    if (auto r = exec(db_, "COMMIT"); !r) {
      rollback(db_);
      return std::unexpected(store_failure("commit: " + r.error()));
    }
    return {};
  }

 private:
  sqlite3* db_;
  bool open_;
};

}  // namespace

std::expected<void, StoreError> in_one_transaction(ChatStore& store, const std::function<void(sqlite3*)>& work) {
  return store.with_db([&](sqlite3* db) -> std::expected<void, StoreError> {
    BatchTransaction batch(db);
    try {
      work(db);
    } catch (const std::exception& e) {
      return std::unexpected(store_failure(std::string("batch of saves stopped: ") + e.what()));
    } catch (...) {
      return std::unexpected(store_failure("batch of saves stopped by an unknown failure"));
    }
    return batch.commit();
  });
}

std::expected<std::size_t, StoreError> update_every_chat(ChatStore& store, const std::function<bool(Chat&)>& change) {
  auto ids = list_chat_ids(store);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return update_chats(store, *ids, change);
}

namespace {

// Writes the document of `chat` alone over a stored one that holds no messages; false when the
// stored one holds some (or cannot be judged): the chat is then to be saved whole.
bool write_doc_locked(sqlite3* db, Chat& chat) {
  Stmt up = kept_statement(
      db, "UPDATE chats SET doc=?1 WHERE id=?2 AND json_valid(doc) AND COALESCE(json_array_length(doc,'$.messages'),0)=0");
  const std::string doc = doc_without_messages(chat);
  return up.ok() && up.bind_view(1, doc).bind_view(2, chat.id).run() && sqlite3_changes(db) == 1;
}

}  // namespace

std::expected<std::size_t, StoreError> update_chats(ChatStore& store, const std::vector<std::string>& ids,
                                                    const std::function<bool(Chat&)>& change,
                                                    const std::function<void(sqlite3*, const std::string& id)>& visited,
                                                    PassScope scope) {
  std::size_t saved = 0;
  if (ids.empty()) return saved;
  auto batch = in_one_transaction(store, [&](sqlite3* db) {
    for (const std::string& id : ids) {
      auto chat = scope == PassScope::DocFields ? read_chat_doc(db, id) : load_chat_locked(db, id);
      if (!chat) continue;
      if (change(*chat)) {
        bool done = scope != PassScope::Whole && write_doc_locked(db, *chat);
        if (!done && scope == PassScope::DocFields) {
          chat = load_chat_locked(db, id);
          if (!chat) continue;
          (void)change(*chat);
        }
        if (!done && !save_chat_locked(db, *chat)) continue;
        ++saved;
      }
      if (visited) visited(db, id);
    }
  });
  if (!batch) return std::unexpected(std::move(batch.error()));
  return saved;
}

std::expected<std::vector<std::string>, StoreError> select_chat_ids(ChatStore& store, const std::string& select,
                                                                    const std::optional<std::string>& bound) {
  return store.with_db([&](sqlite3* db) -> std::expected<std::vector<std::string>, StoreError> {
    auto failed = [&] { return std::unexpected(store_failure("picking chats: " + sqlite_error(db))); };
    Stmt st(db, select);
    if (!st.ok()) return failed();
    if (bound) st.bind(1, *bound);
    std::vector<std::string> ids;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
      if (auto id = st.text(0)) ids.push_back(std::move(*id));
    if (rc != SQLITE_DONE) return failed();
    return ids;
  });
}

std::expected<Chat, StoreError> update_chat_if(ChatStore& store, const std::string& id,
                                               const std::function<bool(Chat&)>& change, bool* declined) {
  if (declined) *declined = false;
  std::optional<std::string> err;
  auto chat = store.with_db([&](sqlite3* db) -> std::optional<Chat> {
    auto c = load_chat_locked(db, id);
    if (!c) return std::nullopt;
    if (!change(*c)) {
      if (declined) *declined = true;
      return c;
    }
    err = save_locked(db, *c, RowMode::Upsert);
    return c;
  });
  if (!chat) return std::unexpected(StoreError{StoreError::Kind::NotFound, "chat not found or unreadable: " + id});
  if (err) {
    log_save_failure(id, *err);
    return std::unexpected(store_failure("saving chat " + id + ": " + *err));
  }
  return std::move(*chat);
}

std::expected<Chat, StoreError> update_chat(ChatStore& store, const std::string& id,
                                            const std::function<void(Chat&)>& change) {
  return update_chat_if(store, id, [&](Chat& c) {
    change(c);
    return true;
  });
}

void save_resume_messages(const std::optional<ChatStoreContext>& ctx, const std::vector<json>& messages) {
  if (!ctx || !ctx->store || messages.empty()) return;
  struct Next {
    std::string doc, updated_at;
  };
  const auto outcome = over_stored_doc(
      *ctx->store, ctx->chat_id,
      [&](const std::optional<std::string>& doc) -> std::optional<Next> {
        std::optional<Chat> chat = parse_doc(doc);
        if (!chat) return std::nullopt;
        chat->resume_messages = messages;
        chat->updated_at = core::now_rfc3339();
        chat->messages.clear();
        return Next{chat_to_doc(*chat), chat->updated_at};
      },
      [&](sqlite3* db, const Next& next) {
        // The texts the search sees stay as they were: the index stays complete if it was.
        const std::string index_state = search_index::state_before_write(db);
        Stmt up = kept_statement(db, "UPDATE chats SET doc=?1, updated_at=?2 WHERE id=?3");
        const bool ok = up.ok() && up.bind_view(1, next.doc).bind_view(2, next.updated_at).bind_view(3, ctx->chat_id).run() &&
                        search_index::restore_state(db, index_state).has_value();
        return ok ? DocWrite::Saved : DocWrite::Failed;
      });
  const bool ok = outcome == DocWrite::Saved;
  if (!ok) trace_event(ctx->chat_id, "resume_save_error", json{{"chat", ctx->chat_id}});
}

std::expected<std::vector<json>, StoreError> load_queue(ChatStore& store, const std::string& id) {
  return store.with_db([&](sqlite3* db) -> std::expected<std::vector<json>, StoreError> {
    std::vector<json> items;
    Stmt st(db, "SELECT text, images, force FROM queue WHERE chat_id=?1 ORDER BY seq");
    if (!st.ok()) return std::unexpected(store_failure("reading the queue of chat " + id + ": " + sqlite_error(db)));
    st.bind(1, id);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      auto text = st.text(0);
      auto images = st.text(1);
      if (!text || !images || sqlite3_column_type(st.raw(), 2) != SQLITE_INTEGER) continue;
      json imgs = json::array();
      if (auto list = string_array(*images))
        for (auto& s : *list) imgs.push_back(std::move(s));
      items.push_back(json{{"text", std::move(*text)}, {"images", std::move(imgs)}, {"force", st.int64(2) != 0}});
    }
    if (rc != SQLITE_DONE) return std::unexpected(store_failure("reading the queue of chat " + id + ": " + sqlite_error(db)));
    return items;
  });
}

std::expected<std::size_t, std::string> save_queue(ChatStore& store, const std::string& id,
                                                   const std::vector<json>& items) {
  return store.with_db([&](sqlite3* db) -> std::expected<std::size_t, std::string> {
    if (auto r = exec(db, "BEGIN DEFERRED"); !r) return std::unexpected(r.error());
    const std::string index_state = search_index::state_before_write(db);
    auto fail = [&]() -> std::expected<std::size_t, std::string> {
      std::string err = sqlite_error(db);
      rollback(db);
      return std::unexpected(err);
    };
    {
      Stmt del(db, "DELETE FROM queue WHERE chat_id=?1");
      if (!del.ok() || !del.bind(1, id).run()) return fail();
    }
    Stmt ins(db, "INSERT INTO queue(chat_id, seq, text, images, force, created_at) VALUES(?1,?2,?3,?4,?5,?6)");
    if (!ins.ok()) return fail();
    std::size_t written = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const json& item = items[i];
      if (!item.is_object()) continue;
      auto get_text = [&](const char* key) {
        auto it = item.find(key);
        return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      auto img = item.find("images");
      auto force = item.find("force");
      ins.reset();
      ins.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, get_text("text"));
      ins.bind(4, img != item.end() && img->is_array() ? core::json_compact(*img) : std::string("[]"));
      ins.bind(5, std::int64_t{force != item.end() && force->is_boolean() && force->get<bool>()});
      ins.bind(6, get_text("created_at"));
      if (!ins.run()) return fail();
      ++written;
    }
    auto indexed = search_index::index_queue(db, id);
    if (indexed) indexed = search_index::restore_state(db, index_state);
    if (auto& r = indexed; !r) {
      rollback(db);
      return std::unexpected(r.error());
    }
    if (auto r = exec(db, "COMMIT"); !r) {
      rollback(db);
      return std::unexpected(r.error());
    }
    return written;
  });
}

std::vector<json> take_forced_queue_items(ChatStore& store, const std::string& id) {
  return store.with_db([&](sqlite3* db) {
    std::vector<json> items;
    if (!exec(db, "BEGIN IMMEDIATE")) return items;
    const std::string index_state = search_index::state_before_write(db);
    std::vector<std::int64_t> rows;
    {
      Stmt st(db,
              "SELECT rowid, text, images FROM queue WHERE chat_id=?1 AND typeof(force)='integer' AND force<>0 "
              "ORDER BY seq");
      if (!st.ok()) {
        rollback(db);
        return items;
      }
      st.bind(1, id);
      int rc;
      while ((rc = st.step()) == SQLITE_ROW) {
        rows.push_back(st.int64(0));
        auto text = st.text(1);
        auto images = st.text(2);
        json imgs = json::array();
        if (images)
          if (auto list = string_array(*images))
            for (auto& s : *list) imgs.push_back(std::move(s));
        items.push_back(json{{"text", text ? std::move(*text) : std::string()}, {"images", std::move(imgs)}, {"force", true}});
      }
      // A read cut short would take only some of the forced items, out of their turn.
      if (rc != SQLITE_DONE) {
        rollback(db);
        items.clear();
        return items;
      }
    }
    Stmt del(db, "DELETE FROM queue WHERE rowid=?1");
    bool ok = del.ok();
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
      del.reset();
      ok = del.bind(1, rows[i]).run();
    }
    ok = ok && search_index::index_queue(db, id) && search_index::restore_state(db, index_state);
    if (!ok || !exec(db, "COMMIT")) {
      rollback(db);
      items.clear();
    }
    return items;
  });
}

}  // namespace qyx::store
