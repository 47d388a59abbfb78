#include "store/search_index.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "base/diag_log.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "store/chat_search.hpp"
#include "store/chat_store.hpp"
#include "store/sqlite.hpp"

namespace qyx::store::search_index {

namespace {

// search_keys says what each FTS row stands for; its id is the FTS rowid, drawn from the range of
// its kind (kind_range), so that a search asks the index for one kind at a time. hash
// fingerprints the source text (and time), so a save rewrites only the entries whose text
// changed. A save reads the entries of one kind of a chat from a ref on; the index on
// (chat_id, kind, ref, hash) answers that alone (the first one, on (chat_id, kind), sought every
// entry's row). The FTS table keeps no positions (detail=none) and no column sizes: a match is every
// text holding each trigram of the needle, a few more texts than those holding the needle
// itself, and the search judges each candidate it reads anyway.
constexpr const char* kTables = R"SQL(
CREATE TABLE IF NOT EXISTS search_keys (
  id INTEGER PRIMARY KEY,
  chat_id TEXT NOT NULL,
  kind INTEGER NOT NULL,
  ref INTEGER NOT NULL,
  ts TEXT NOT NULL DEFAULT '',
  hash INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_search_keys_entry ON search_keys(chat_id, kind, ref, hash);
DROP INDEX IF EXISTS idx_search_keys_chat;
CREATE INDEX IF NOT EXISTS idx_search_keys_time ON search_keys(kind, ts);
CREATE VIRTUAL TABLE IF NOT EXISTS search_fts USING fts5(text, tokenize='trigram case_sensitive 1', detail=none,
  columnsize=0);
)SQL";

// Each FTS text ends in two U+0001, so that every occurrence of a needle of one or two
// characters begins one of the text's trigrams.
constexpr std::string_view kTextEnd = "\x01\x01";

// The layout of the index tables above. An index of another layout (the first one had rowids in
// one sequence and positions in the FTS table, the second an entry for every string inside a
// tool event, the third no end mark) is dropped at opening and built again.
constexpr const char* kLayout = "4";

// complete = '1' while the index mirrors the store; cursor = the last chat id a running build
// has done ('' when none runs).
constexpr const char* kState = R"SQL(
CREATE TABLE IF NOT EXISTS search_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT OR IGNORE INTO search_state(key, value) VALUES('cursor', '');
)SQL";

// Any change of the mirrored tables clears complete, unless it was cleared already. Our own
// writes restore it afterwards; a foreign write leaves it cleared, and the next opening
// rebuilds. Plain SQL, so an older build writing the file runs them too.
std::string stale_triggers() {
  std::string sql;
  for (const char* table : {"chats", "messages", "queue"})
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      sql += std::string("CREATE TRIGGER IF NOT EXISTS search_stale_") + table + "_" + op + " AFTER " + op + " ON " + table +
             " WHEN (SELECT value FROM search_state WHERE key='complete')='1'"
             " BEGIN UPDATE search_state SET value='0' WHERE key='complete'; END;\n";
    }
  return sql;
}

std::atomic<bool> g_available{false};

std::mutex g_hook_mu;
std::shared_ptr<const std::function<void()>> g_build_hook;

std::int64_t fingerprint(std::string_view text, std::string_view ts) {
  std::uint64_t h = core::fnv1a64(text);
  h ^= core::fnv1a64(ts) * 0x9e3779b97f4a7c15ULL;
  return static_cast<std::int64_t>(h);
}

// An entry of the kind its sync is given.
struct Entry {
  std::int64_t ref;
  std::string_view ts;
  std::int64_t hash;
  std::string_view text;
};

std::string state_value(sqlite3* db, const char* key) {
  Stmt st = kept_statement(db, "SELECT value FROM search_state WHERE key=?1");
  if (!st.ok() || st.bind(1, key).step() != SQLITE_ROW) return {};
  return st.text(0).value_or("");
}

std::expected<void, std::string> set_state(sqlite3* db, const char* key, std::string_view value) {
  Stmt st = kept_statement(db, "INSERT OR REPLACE INTO search_state(key, value) VALUES(?1, ?2)");
  if (!st.ok() || !st.bind(1, key).bind(2, value).run()) return std::unexpected("search index state: " + sqlite_error(db));
  return {};
}

// Makes the stored entries of (chat_id, kind) with a ref of at least `ref_from` equal to `want`
// (entries of that kind): unchanged ones stay, the others are deleted or added.
std::expected<void, std::string> sync(sqlite3* db, const std::string& chat_id, int kind, const std::vector<Entry>& want,
                                      std::int64_t ref_from = 0) {
  auto failed = [&](const char* what) { return std::unexpected(std::string("search index: ") + what + ": " + sqlite_error(db)); };
  std::multimap<std::pair<std::int64_t, std::int64_t>, std::int64_t> have;  // (ref, hash) -> id
  {
    Stmt st = kept_statement(db, "SELECT id, ref, hash FROM search_keys WHERE chat_id=?1 AND kind=?2 AND ref>=?3");
    if (!st.ok()) return failed("reading the entries");
    st.bind(1, chat_id).bind(2, std::int64_t{kind}).bind(3, ref_from);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) have.emplace(std::pair{st.int64(1), st.int64(2)}, st.int64(0));
    if (rc != SQLITE_DONE) return failed("reading the entries");
  }
  std::vector<const Entry*> add;
  for (const Entry& e : want) {
    auto it = have.find(std::pair{e.ref, e.hash});
    if (it != have.end())
      have.erase(it);
    else
      add.push_back(&e);
  }
  if (!have.empty()) {
    Stmt del_key = kept_statement(db, "DELETE FROM search_keys WHERE id=?1");
    if (!del_key.ok()) return failed("deleting entries");
    for (const auto& [key, id] : have) {
      del_key.reset();
      if (!HeldTextWrites::write_or_hold(db, {id, {}, false}) || !del_key.bind(1, id).run())
        return failed("deleting entries");
    }
  }
  if (!add.empty()) {
    Stmt ins_key =
        kept_statement(db, "INSERT INTO search_keys(id, chat_id, kind, ref, ts, hash) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    Stmt last = kept_statement(db, "SELECT max(id) FROM search_keys WHERE id BETWEEN ?1 AND ?2");
    if (!ins_key.ok() || !last.ok()) return failed("adding entries");
    // The next free id of the kind, read once: ids only grow within its range.
    const KindRange r = kind_range(kind);
    last.reset();
    if (last.bind(1, r.first).bind(2, r.last).step() != SQLITE_ROW) return failed("adding entries");
    std::int64_t next = last.is_null(0) ? r.first : last.int64(0) + 1;
    for (const Entry* e : add) {
      if (next > r.last) return std::unexpected(std::string("search index: no free id left"));
      const std::int64_t id = next++;
      ins_key.reset();
      ins_key.bind(1, id).bind(2, chat_id).bind(3, std::int64_t{kind}).bind(4, e->ref).bind(5, e->ts).bind(6, e->hash);
      if (!ins_key.run()) return failed("adding entries");
      // The text as the search lower-cases it, ill-formed UTF-8 repaired.
      if (!HeldTextWrites::write_or_hold(db, {id, core::unicode_lower(e->text), true})) return failed("adding entries");
    }
  }
  return {};
}

// The chat-row entries: title, project path and one entry for each tool event holding the
// strings the search looks at inside it (event i under ref i + 2), one a line. An entry only
// points the search at a chat, which it then judges event by event itself, so a string met
// before in the chat (a path, a map repeated turn after turn) is left out of later entries,
// and an event with nothing new has no entry. The lines are lower-cased as one text: a line
// break holds no case context, so each line reads as it would alone.
void chat_text_entries(const std::string& title, const std::string& project, const std::vector<nlohmann::json>& events,
                       std::vector<std::string>& keep, std::vector<Entry>& out) {
  // A time as "", never a null view: that would bind NULL.
  constexpr std::string_view kNoTime = "";
  if (!title.empty()) out.push_back(Entry{0, kNoTime, fingerprint(title, {}), title});
  if (!project.empty()) out.push_back(Entry{1, kNoTime, fingerprint(project, {}), project});
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::int64_t, std::string>> texts;
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::string joined;
    visit_search_texts(events[i], "", [&](const std::string&, const std::string& text) {
      if (text.empty() || !seen.insert(text).second) return true;
      if (!joined.empty()) joined += '\n';
      joined += text;
      return true;
    });
    if (!joined.empty()) texts.emplace_back(static_cast<std::int64_t>(i) + 2, std::move(joined));
  }
  keep.reserve(keep.size() + texts.size());
  for (auto& [ref, text] : texts) {
    keep.push_back(std::move(text));
    out.push_back(Entry{ref, kNoTime, fingerprint(keep.back(), {}), keep.back()});
  }
}

// (seq, text, time) of one chat's rows as `sql` selects them, bound to the chat id; rows with an
// empty text are left out, as they have nothing to find.
using TextRows = std::vector<std::tuple<std::int64_t, std::string, std::string>>;
std::expected<TextRows, std::string> text_rows(sqlite3* db, const char* sql, const std::string& chat_id,
                                               const std::string& what) {
  TextRows rows;
  Stmt st(db, sql);
  if (!st.ok()) return std::unexpected("search index: reading " + what + ": " + sqlite_error(db));
  st.bind(1, chat_id);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW)
    if (auto text = st.text(1); text && !text->empty()) rows.emplace_back(st.int64(0), std::move(*text), st.text(2).value_or(""));
  if (rc != SQLITE_DONE) return std::unexpected("search index: reading " + what + ": " + sqlite_error(db));
  return rows;
}

std::expected<void, std::string> index_chat_rows(sqlite3* db, const std::string& id) {
  std::string title, project;
  std::vector<nlohmann::json> events;
  {
    Stmt st(db, "SELECT title, project, doc FROM chats WHERE id=?1");
    if (!st.ok()) return std::unexpected("search index: reading chat " + id + ": " + sqlite_error(db));
    if (st.bind(1, id).step() != SQLITE_ROW) return {};
    title = st.text(0).value_or("");
    project = st.text(1).value_or("");
    if (auto doc = st.text(2))
      if (auto parsed = core::parse_json(*doc); parsed && parsed->is_object())
        if (auto it = parsed->find("tool_events"); it != parsed->end() && it->is_array())
          for (auto& e : *it) events.push_back(std::move(e));
  }
  std::vector<std::string> keep;
  std::vector<Entry> want;
  chat_text_entries(title, project, events, keep, want);
  if (auto r = sync(db, id, kChatText, want); !r) return r;
  want.clear();
  auto rows = text_rows(db, "SELECT seq, content, ts FROM messages WHERE chat_id=?1", id, "messages of " + id);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [seq, content, ts] : *rows) want.push_back(Entry{seq, ts, fingerprint(content, ts), content});
  if (auto r = sync(db, id, kMessage, want); !r) return r;
  return index_queue(db, id);
}

}  // namespace

std::expected<void, std::string> drop_orphan_triggers(sqlite3* db) {
  Stmt state(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='search_state'");
  if (!state.ok()) return std::unexpected("search index: reading the schema: " + sqlite_error(db));
  if (state.step() == SQLITE_ROW) return {};
  std::vector<std::string> names;
  {
    Stmt st(db, "SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE 'search\\_stale\\_%' ESCAPE '\\'");
    if (!st.ok()) return std::unexpected("search index: reading the schema: " + sqlite_error(db));
    while (st.step() == SQLITE_ROW)
      if (auto n = st.text(0)) names.push_back(std::move(*n));
  }
  for (const auto& n : names) {
    std::string quoted;
    for (char c : n) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    if (auto r = exec(db, ("DROP TRIGGER IF EXISTS \"" + quoted + "\"").c_str()); !r)
      return std::unexpected("search index: dropping trigger " + n + ": " + r.error());
  }
  return {};
}

bool prepare(sqlite3* db) {
  const bool had_state = [&] {
    Stmt st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='search_state'");
    return st.ok() && st.step() == SQLITE_ROW;
  }();
  const bool had_index = [&] {
    Stmt st(db, "SELECT 1 FROM sqlite_master WHERE name='search_fts'");
    return st.ok() && st.step() == SQLITE_ROW;
  }();
  if (auto r = exec(db, kTables); !r) {
    base::diag_log("WARN", "chat store: no FTS5 trigram index in this SQLite, searches read the whole store: " + r.error());
    g_available = false;
    // Saves made now write no entries: a later opening that has the index must rebuild it.
    if (had_state) (void)exec(db, "UPDATE search_state SET value='0' WHERE key='complete'");
    return false;
  }
  g_available = true;
  if (!exec(db, kState) || !exec(db, stale_triggers().c_str())) return false;
  const std::string layout = had_index ? state_value(db, "layout") : kLayout;
  if (layout != kLayout) {
    // Both tables go, in one transaction with the state that asks for a build: every text of an
    // earlier layout lacks the end mark that short needles are found by.
    auto r = exec(db, "BEGIN; DROP TABLE search_fts; DROP TABLE search_keys;");
    if (r) r = exec(db, kTables);
    if (r) r = set_state(db, "complete", "0");
    if (r) r = set_state(db, "cursor", "");
    if (r) r = set_state(db, "layout", kLayout);
    if (r) r = exec(db, "COMMIT");
    if (!r) {
      if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
      base::diag_log("WARN", "chat store: the search index of an earlier layout was not replaced, searches read the whole store: " +
                                 r.error());
      g_available = false;
      return false;
    }
    base::diag_log("INFO", "search index: an index of an earlier layout is built again");
  }
  if (!had_index) {
    (void)set_state(db, "layout", kLayout);
    // A new store is complete as it is; an older one is built in the background.
    Stmt any(db, "SELECT 1 FROM chats LIMIT 1");
    const bool empty = any.ok() && any.step() != SQLITE_ROW;
    (void)set_state(db, "complete", empty ? "1" : "0");
    (void)set_state(db, "cursor", "");
  }
  return true;
}

bool available() { return g_available; }

bool needs_build(sqlite3* db) { return available() && state_value(db, "complete") != "1"; }

namespace {
thread_local HeldTextWrites* t_held = nullptr;

// One full-text write on `db` now; false when it failed (the connection's error says why).
bool write_text(sqlite3* db, const HeldTextWrites::Op& op) {
  Stmt st = op.insert ? kept_statement(db, "INSERT INTO search_fts(rowid, text) VALUES(?1, ?2)")
                      : kept_statement(db, "DELETE FROM search_fts WHERE rowid=?1");
  if (!st.ok()) return false;
  st.bind(1, op.id);
  std::string text;
  if (op.insert) st.bind_view(2, text = op.text + std::string(kTextEnd));
  return st.run();
}
}  // namespace

HeldTextWrites::HeldTextWrites(sqlite3* db) : db_(db), outer_(t_held) { t_held = this; }
HeldTextWrites::~HeldTextWrites() { t_held = outer_; }

bool HeldTextWrites::write_or_hold(sqlite3* db, Op op) {
  HeldTextWrites* h = t_held;
  if (!h || h->db_ != db) return write_text(db, op);
  h->ops_.push_back(std::move(op));
  return true;
}

std::expected<void, std::string> HeldTextWrites::write() {
  std::vector<Op> ops = std::move(ops_);
  ops_.clear();
  if (!available()) return {};
  for (const Op& op : ops)
    if (!write_text(db_, op)) return std::unexpected("search index: writing texts: " + sqlite_error(db_));
  return {};
}

std::string state_before_write(sqlite3* db) { return available() ? state_value(db, "complete") : std::string(); }

std::expected<void, std::string> restore_state(sqlite3* db, const std::string& state) {
  if (!available() || state != "1") return {};
  // A write that changed no mirrored row left the state as it was: nothing to write back.
  if (state_value(db, "complete") == state) return {};
  return set_state(db, "complete", state);
}

std::expected<void, std::string> index_chat(sqlite3* db, const Chat& chat, std::size_t messages_from,
                                            const Chat* history) {
  if (!available()) return {};
  const Chat& h = history ? *history : chat;
  std::vector<std::string> keep;
  std::vector<Entry> want;
  chat_text_entries(chat.title, chat.project_path, h.tool_events, keep, want);
  if (auto r = sync(db, chat.id, kChatText, want); !r) return r;
  want.clear();
  const std::size_t from = std::min(messages_from, h.messages.size());
  want.reserve(h.messages.size() - from);
  for (std::size_t i = from; i < h.messages.size(); ++i) {
    const Message& m = h.messages[i];
    if (m.content.empty()) continue;
    want.push_back(Entry{static_cast<std::int64_t>(i), m.ts, fingerprint(m.content, m.ts), m.content});
  }
  return sync(db, chat.id, kMessage, want, static_cast<std::int64_t>(from));
}

std::expected<void, std::string> index_queue(sqlite3* db, const std::string& chat_id) {
  if (!available()) return {};
  auto rows = text_rows(db, "SELECT seq, text, created_at FROM queue WHERE chat_id=?1", chat_id, "the queue of " + chat_id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Entry> want;
  for (const auto& [seq, text, at] : *rows) want.push_back(Entry{seq, at, fingerprint(text, at), text});
  return sync(db, chat_id, kQueued, want);
}

bool complete(sqlite3* db) { return available() && state_value(db, "complete") == "1"; }

KindRange kind_range(int kind) {
  constexpr std::int64_t kSpan = std::int64_t{1} << 56;
  return KindRange{kind * kSpan + 1, (kind + 1) * kSpan - 1};
}

std::expected<std::vector<std::int64_t>, std::string> matching_ids(sqlite3* db, std::string_view needle, KindRange within) {
  // Each trigram of the needle as a quoted string of its own, quotes doubled: nothing in the
  // needle is read as query syntax. The index keeps no positions, so the trigrams are asked
  // for together rather than as one phrase.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < needle.size();) {
    starts.push_back(i);
    (void)core::decode_utf8(needle, i);
  }
  starts.push_back(needle.size());
  std::string query;
  for (std::size_t c = 0; c + 3 < starts.size(); ++c) {
    if (!query.empty()) query += " AND ";
    query += '"';
    for (char ch : needle.substr(starts[c], starts[c + 3] - starts[c])) {
      if (ch == '"') query += '"';
      query += ch;
    }
    query += '"';
  }
  if (query.empty()) return std::unexpected(std::string("searching the index: a needle of fewer than 3 characters"));
  Stmt st(db, "SELECT rowid FROM search_fts WHERE search_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3");
  if (!st.ok()) return std::unexpected("searching the index: " + sqlite_error(db));
  st.bind(1, query).bind(2, within.first).bind(3, within.last);
  std::vector<std::int64_t> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back(st.int64(0));
  if (rc != SQLITE_DONE) return std::unexpected("searching the index: " + sqlite_error(db));
  // FTS5 gives its rowids in ascending order; the callers search the list by halves.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

void set_build_hook(std::function<void()> hook) {
  auto held = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hook_mu);
  g_build_hook.swap(held);
}

void build(ChatStore& store, std::stop_token stop) {
  constexpr std::size_t kTextsPerBatch = 4000;  // keeps each hold of the writer's lock short
  struct Count {
    std::int64_t done = 0, total = 0;
  };
  Count count = store.with_db([](sqlite3* db) {
    Count c;
    const std::string cursor = state_value(db, "cursor");
    Stmt total(db,
               "SELECT (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM queue) + 2 * (SELECT COUNT(*) FROM chats)");
    if (total.ok() && total.step() == SQLITE_ROW) c.total = total.int64(0);
    Stmt done(db,
              "SELECT (SELECT COUNT(*) FROM messages WHERE chat_id<=?1) + (SELECT COUNT(*) FROM queue WHERE chat_id<=?1)"
              " + 2 * (SELECT COUNT(*) FROM chats WHERE id<=?1)");
    if (!cursor.empty() && done.ok() && done.bind(1, cursor).step() == SQLITE_ROW) c.done = done.int64(0);
    return c;
  });
  auto tenth = [&] { return count.total > 0 ? std::min<std::int64_t>(count.done * 10 / count.total, 10) : 10; };
  std::int64_t reported = tenth();
  while (!stop.stop_requested()) {
    bool finished = false;
    std::string failure;
    store.with_db([&](sqlite3* db) {
      if (!exec(db, "BEGIN IMMEDIATE")) {
        failure = sqlite_error(db);
        return;
      }
      std::string cursor = state_value(db, "cursor");
      std::vector<std::pair<std::string, std::int64_t>> chats;
      {
        Stmt st(db,
                "SELECT c.id, (SELECT COUNT(*) FROM messages m WHERE m.chat_id=c.id)"
                " + (SELECT COUNT(*) FROM queue q WHERE q.chat_id=c.id) + 2 FROM chats c WHERE c.id > ?1 ORDER BY c.id");
        if (st.ok()) {
          st.bind(1, cursor);
          std::int64_t texts = 0;
          while (texts < static_cast<std::int64_t>(kTextsPerBatch) && st.step() == SQLITE_ROW) {
            chats.emplace_back(st.text(0).value_or(""), st.int64(1));
            texts += st.int64(1);
          }
        }
      }
      std::size_t n = 0;
      for (const auto& [id, texts] : chats) {
        // A stop asked for (the store closing) ends the batch at this chat: what is done is
        // committed with its cursor, and the next opening goes on from there.
        if (stop.stop_requested()) break;
        if (auto r = index_chat_rows(db, id); !r) {
          failure = r.error();
          break;
        }
        count.done += texts;
        cursor = id;
        if (++n == 1) {
          std::shared_ptr<const std::function<void()>> hook;
          {
            std::lock_guard lock(g_hook_mu);
            hook = g_build_hook;
          }
          if (hook) (*hook)();
        }
      }
      finished = failure.empty() && chats.empty();
      if (failure.empty()) {
        auto r = set_state(db, "cursor", finished ? std::string() : cursor);
        if (r && finished) r = set_state(db, "complete", "1");
        if (!r) failure = r.error();
      }
      if (failure.empty() && !exec(db, "COMMIT")) failure = sqlite_error(db);
      if (!failure.empty() && !sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
    });
    if (!failure.empty()) {
      base::diag_log("ERROR", "search index: build stopped, searches read the whole store: " + failure);
      return;
    }
    // One line each time another tenth is passed (a batch may pass several).
    if (tenth() > reported) {
      reported = tenth();
      base::diag_log("INFO", "search index: " + std::to_string(std::min(count.done, count.total)) + " of " +
                                 std::to_string(count.total) + " texts");
    }
    if (finished) return;
  }
}

}  // namespace qyx::store::search_index
