#include "store/chat_search.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "store/search_index.hpp"
#include "store/sqlite.hpp"

namespace qyx::store {

namespace {

// A test's hook between the scans. A search holds its own reference while the hook runs, so
// replacing the hook from another thread never destroys the one being called.
std::mutex g_hook_mu;
std::shared_ptr<const std::function<void()>> g_between_scans;

std::shared_ptr<const std::function<void()>> between_scans_hook() {
  std::lock_guard lock(g_hook_mu);
  return g_between_scans;
}

constexpr std::size_t kTextWidth = 220;
constexpr std::size_t kToolWidth = 260;
constexpr std::size_t kMatchesPerToolEvent = 2;
constexpr std::string_view kEllipsis = "\u2026";

// The characters of the text; each maximal ill-formed subpart stands for one U+FFFD, as in
// the lower-cased text the match is found in.
std::vector<char32_t> decode_chars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(core::decode_utf8(s, i).value_or(U'\uFFFD'));
  return out;
}

bool is_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool text_matches(std::string_view text, std::string_view needle) {
  auto low = core::unicode_lower_view(text);
  return low && low->find(needle) != std::string_view::npos;
}

// A hit before sorting. The snippet is made only for the hits that survive the cut, so the
// source text and its width travel with the hit.
struct Hit {
  std::string chat_id;
  std::string title;
  std::string role;
  std::string kind;
  std::string ts;
  std::string snippet_prefix;  // "<event name> · <path>: " for tool events
  std::string source;
  std::size_t width = kTextWidth;
  std::int64_t rowid = 0;  // the row's, for the order of equal times on the index path
};

thread_local bool t_used_index = false;

// k × limit, saturating: a caller may pass any limit.
std::size_t times(std::size_t limit, std::size_t k) { return limit > SIZE_MAX / k ? SIZE_MAX : limit * k; }

// Columns [0, n) as well-formed UTF-8 text, or nothing: such a row is left out.
template <std::size_t N>
std::optional<std::array<std::string, N>> read_texts(const Stmt& st) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto t = st.text(static_cast<int>(i));
    if (!t || !core::is_valid_utf8(*t)) return std::nullopt;
    out[i] = std::move(*t);
  }
  return out;
}

// The 2 × limit newest matching messages. Sorting the whole table by time in SQLite would
// carry every content through its sorter (seconds on a large store); instead the rows are read
// in storage order and only the newest matches are kept, which gives the same hits. Reading
// from the last row back meets the recently saved chats first, so that once enough matches are
// kept most older rows are passed over on their time stamp, without lower-casing. Equal times
// keep the order in which the rows were read.
// A scan that could not read all its rows: the search fails rather than give some of its hits.
using ScanResult = std::expected<void, StoreError>;

ScanResult scan_failure(sqlite3* db, const char* what) {
  return std::unexpected(store_failure(std::string("searching ") + what + ": " + sqlite_error(db)));
}

ScanResult scan_messages(sqlite3* db, std::string_view needle, std::size_t limit, std::vector<Hit>& hits) {
  constexpr const char* kSelect = "SELECT m.chat_id, c.title, m.role, m.content, m.ts FROM messages m JOIN chats c ON c.id = m.chat_id";
  Stmt st(db, std::string(kSelect) + " ORDER BY m.rowid DESC");
  if (!st.ok()) st = Stmt(db, kSelect);  // a table without rowids still has its rows read
  if (!st.ok()) return scan_failure(db, "the messages");
  const std::size_t bound = times(limit, 2);
  struct Kept {
    Hit hit;
    std::size_t order;
  };
  // Newest first; the front of the heap is the one to give up when a newer match comes.
  auto newer = [](const Kept& a, const Kept& b) { return a.hit.ts != b.hit.ts ? a.hit.ts > b.hit.ts : a.order < b.order; };
  std::vector<Kept> kept;
  std::size_t order = 0;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto ts = st.text(4);
    if (!ts) continue;
    if (kept.size() == bound && *ts <= kept.front().hit.ts) continue;
    auto content = st.text(3);
    if (!content || !text_matches(*content, needle)) continue;
    auto row = read_texts<5>(st);
    if (!row) continue;
    auto& [chat_id, title, role, unused, row_ts] = *row;
    Kept k{Hit{std::move(chat_id), std::move(title), role, role, std::move(row_ts), {}, std::move(*content)}, order++};
    if (kept.size() == bound) {
      std::pop_heap(kept.begin(), kept.end(), newer);
      kept.back() = std::move(k);
    } else {
      kept.push_back(std::move(k));
    }
    std::push_heap(kept.begin(), kept.end(), newer);
  }
  if (rc != SQLITE_DONE) return scan_failure(db, "the messages");
  std::sort(kept.begin(), kept.end(), newer);
  for (auto& k : kept) hits.push_back(std::move(k.hit));
  return {};
}

void scan_tool_events(const Hit& chat, const std::string& doc, std::string_view needle, std::size_t bound,
                      std::vector<Hit>& hits) {
  auto parsed = core::parse_json(doc);
  if (!parsed || !parsed->is_object()) return;
  auto it = parsed->find("tool_events");
  if (it == parsed->end() || !it->is_array() || it->empty()) return;
  std::vector<TextMatch> matches;
  for (const auto& ev : *it) {
    std::string name = "tool";
    if (ev.is_object())
      if (auto n = ev.find("name"); n != ev.end() && n->is_string()) name = n->get<std::string>();
    matches.clear();
    collect_text_matches(ev, "", needle, matches, kMatchesPerToolEvent);
    for (auto& [path, text] : matches) {
      hits.push_back(Hit{chat.chat_id, chat.title, "tool", "tool", chat.ts, name + " \u00b7 " + path + ": ",
                         std::move(text), kToolWidth});
      // The bound only cuts the rest of this event: later events still add their first match.
      if (hits.size() >= bound) break;
    }
  }
}

// The hits of one chat row (id, title, project, doc, updated_at): the title or else the
// project path, then the tool events' strings.
void chat_row_hits(const Stmt& st, std::string_view needle, std::size_t bound, std::vector<Hit>& hits) {
  auto valid = [](const std::optional<std::string>& t) { return t && core::is_valid_utf8(*t); };
  auto id = st.text(0), title = st.text(1), project = st.text(2), doc = st.text(3), updated_at = st.text(4);
  if (!valid(id) || !valid(title) || !valid(project) || !doc || !valid(updated_at)) return;
  bool title_hit = text_matches(*title, needle);
  bool project_hit = !title_hit && text_matches(*project, needle);
  // The document is read only as JSON, whose reader refuses ill-formed UTF-8 by itself; it is
  // checked here only when the row is about to give a chat hit.
  if ((title_hit || project_hit) && !core::is_valid_utf8(*doc)) return;
  Hit chat{std::move(*id), std::move(*title), "title", "chat", std::move(*updated_at), {}, {}};
  if (title_hit || project_hit) {
    hits.push_back(chat);
    hits.back().source = title_hit ? hits.back().title : std::move(*project);
  }
  scan_tool_events(chat, *doc, needle, bound, hits);
}

// Equal times are read in the reverse order of the rows, so both ways of searching agree.
constexpr const char* kChatsNewestFirst =
    "SELECT id,title,project,doc,updated_at FROM chats ORDER BY updated_at DESC, rowid DESC";

ScanResult scan_chats(sqlite3* db, std::string_view needle, std::size_t limit, std::vector<Hit>& hits) {
  Stmt st(db, kChatsNewestFirst);
  if (!st.ok()) return scan_failure(db, "the chats");
  const std::size_t bound = times(limit, 3);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) chat_row_hits(st, needle, bound, hits);
  if (rc != SQLITE_DONE) return scan_failure(db, "the chats");
  return {};
}

ScanResult scan_queue(sqlite3* db, std::string_view needle, std::vector<Hit>& hits) {
  Stmt st(db,
          "SELECT q.chat_id, c.title, q.text, q.created_at"
          " FROM queue q JOIN chats c ON c.id=q.chat_id ORDER BY q.created_at DESC, q.rowid DESC");
  if (!st.ok()) return scan_failure(db, "the queue");
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto row = read_texts<4>(st);
    if (!row || !text_matches((*row)[2], needle)) continue;
    auto& [chat_id, title, text, created_at] = *row;
    hits.push_back(Hit{std::move(chat_id), std::move(title), "queue", "queue", std::move(created_at), {}, std::move(text)});
  }
  if (rc != SQLITE_DONE) return scan_failure(db, "the queue");
  return {};
}

using TextVisitor = std::function<bool(const std::string&, const std::string&)>;

// False once the visitor asked to stop.
bool walk(const nlohmann::json& v, const std::string& path, const TextVisitor& visit) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      std::string_view t = core::trim_unicode(s);
      if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
        if (auto inner = core::parse_json(t); inner && (inner->is_object() || inner->is_array()))
          return walk(*inner, path, visit);
      }
      return visit(path, s);
    }
    case nlohmann::json::value_t::array: {
      std::size_t i = 0;
      for (const auto& e : v)
        if (!walk(e, path + "[" + std::to_string(i++) + "]", visit)) return false;
      return true;
    }
    case nlohmann::json::value_t::object:
      // nlohmann::json keeps its keys in ascending byte order.
      for (const auto& [key, e] : v.items()) {
        if (key == "images") continue;
        if (!walk(e, path.empty() ? key : path + "." + key, visit)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The index's way: candidates from the trigram index, each read from its row and judged by the
// scan's own tests, in the scan's order. Only as many as the limit can use are read: the
// newest messages, the newest chats, every candidate queued prompt.
ScanResult index_search(sqlite3* db, std::string_view needle, std::size_t limit, std::vector<Hit>& found) {
  Stmt msg(db,
           "SELECT m.chat_id, c.title, m.role, m.content, m.ts, m.rowid FROM messages m JOIN chats c ON c.id = m.chat_id"
           " WHERE m.chat_id=?1 AND m.seq=?2");
  if (!msg.ok()) return scan_failure(db, "the messages");
  Stmt chat_order(db, "SELECT rowid, updated_at FROM chats WHERE id=?1");
  Stmt chat_row(db, "SELECT id,title,project,doc,updated_at FROM chats WHERE rowid=?1");
  if (!chat_order.ok() || !chat_row.ok()) return scan_failure(db, "the chats");
  Stmt queued(db,
              "SELECT q.chat_id, c.title, q.text, q.created_at, q.rowid FROM queue q JOIN chats c ON c.id=q.chat_id"
              " WHERE q.chat_id=?1 AND q.seq=?2");
  if (!queued.ok()) return scan_failure(db, "the queue");

  auto cands = search_index::candidates(db, needle);
  if (!cands) return std::unexpected(store_failure(cands.error()));
  std::vector<const search_index::Candidate*> messages, queue;
  std::vector<std::string> chat_ids;
  for (const auto& c : *cands) {
    if (c.kind == search_index::kMessage) messages.push_back(&c);
    else if (c.kind == search_index::kQueued) queue.push_back(&c);
    else chat_ids.push_back(c.chat_id);
  }
  // Steps one fetch; false on a read that failed.
  auto fetch = [](Stmt& st) {
    int rc = st.step();
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
  };

  std::stable_sort(messages.begin(), messages.end(), [](auto* a, auto* b) { return a->ts > b->ts; });
  std::vector<Hit> msg_hits;
  for (std::size_t i = 0; i < messages.size() && msg_hits.size() < limit;) {
    // One run of equal times at a time: within it the newest row comes first, as in the scan.
    std::size_t j = i;
    const std::size_t first = msg_hits.size();
    for (; j < messages.size() && messages[j]->ts == messages[i]->ts; ++j) {
      msg.reset();
      msg.bind(1, messages[j]->chat_id).bind(2, messages[j]->ref);
      int got = fetch(msg);
      if (got < 0) return scan_failure(db, "the messages");
      if (got == 0 || msg.is_null(4) || !msg.text(3) || !text_matches(*msg.text(3), needle)) continue;
      auto row = read_texts<5>(msg);
      if (!row) continue;
      auto& [chat_id, title, role, content, ts] = *row;
      msg_hits.push_back(Hit{std::move(chat_id), std::move(title), role, role, std::move(ts), {}, std::move(content)});
      msg_hits.back().rowid = msg.int64(5);
    }
    std::stable_sort(msg_hits.begin() + static_cast<std::ptrdiff_t>(first), msg_hits.end(),
                     [](const Hit& a, const Hit& b) { return a.ts != b.ts ? a.ts > b.ts : a.rowid > b.rowid; });
    i = j;
  }
  for (auto& h : msg_hits) found.push_back(std::move(h));
  if (auto hook = between_scans_hook()) (*hook)();

  std::sort(chat_ids.begin(), chat_ids.end());
  chat_ids.erase(std::unique(chat_ids.begin(), chat_ids.end()), chat_ids.end());
  struct ChatRef {
    std::int64_t rowid;
    std::string updated_at;
  };
  std::vector<ChatRef> chats;
  for (const auto& id : chat_ids) {
    chat_order.reset();
    chat_order.bind(1, id);
    int got = fetch(chat_order);
    if (got < 0) return scan_failure(db, "the chats");
    if (got > 0) chats.push_back(ChatRef{chat_order.int64(0), chat_order.text(1).value_or("")});
  }
  std::sort(chats.begin(), chats.end(), [](const ChatRef& a, const ChatRef& b) {
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.rowid > b.rowid;
  });
  // Every hit of a chat has its time, and chats come newest first: once the limit is reached
  // no later chat can place a hit.
  std::vector<Hit> chat_hits;
  for (const ChatRef& c : chats) {
    if (chat_hits.size() >= limit) break;
    chat_row.reset();
    chat_row.bind(1, c.rowid);
    int got = fetch(chat_row);
    if (got < 0) return scan_failure(db, "the chats");
    if (got > 0) chat_row_hits(chat_row, needle, limit, chat_hits);
  }
  for (auto& h : chat_hits) found.push_back(std::move(h));

  std::vector<Hit> queue_hits;
  for (const auto* q : queue) {
    queued.reset();
    queued.bind(1, q->chat_id).bind(2, q->ref);
    int got = fetch(queued);
    if (got < 0) return scan_failure(db, "the queue");
    if (got == 0) continue;
    auto row = read_texts<4>(queued);
    if (!row || !text_matches((*row)[2], needle)) continue;
    auto& [chat_id, title, text, created_at] = *row;
    queue_hits.push_back(Hit{std::move(chat_id), std::move(title), "queue", "queue", std::move(created_at), {}, std::move(text)});
    queue_hits.back().rowid = queued.int64(4);
  }
  std::sort(queue_hits.begin(), queue_hits.end(),
            [](const Hit& a, const Hit& b) { return a.ts != b.ts ? a.ts > b.ts : a.rowid > b.rowid; });
  for (auto& h : queue_hits) found.push_back(std::move(h));
  return {};
}

// The lower case of one character on its own.
void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    return;
  }
  std::string one;
  core::append_utf8(one, cp);
  out += core::unicode_lower(one);
}

}  // namespace

std::string search_snippet(std::string_view text, std::string_view needle, std::size_t width) {
  std::vector<char32_t> chars = decode_chars(text);
  // Lower-casing may change the number of characters ("İ" gives two): the match is found in a
  // copy lowered one character at a time that knows which character each byte came from.
  std::string low;
  std::vector<std::uint32_t> owner;
  low.reserve(text.size());
  owner.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    append_lower(low, chars[i]);
    owner.resize(low.size(), static_cast<std::uint32_t>(i));
  }
  std::size_t match = 0;
  if (auto p = low.find(needle); p != std::string::npos) {
    match = owner[p];
  } else {
    // Found only in context (a final sigma): its place in the whole text's lower case.
    std::string whole = core::unicode_lower(text);
    if (auto q = whole.find(needle); q != std::string::npos)
      match = std::min(core::utf8_length(std::string_view(whole).substr(0, q)), chars.size());
  }
  const std::size_t lead = width / 3;
  const std::size_t start = match > lead ? match - lead : 0;
  const std::size_t begin = std::min(start, chars.size());
  const std::size_t end = std::min(start + width, chars.size());

  std::string body;
  bool gap = false;
  for (std::size_t i = begin; i < end; ++i) {
    if (is_space(chars[i])) {
      gap = !body.empty();
      continue;
    }
    if (gap) body += ' ';
    gap = false;
    core::append_utf8(body, chars[i]);
  }
  std::string out;
  if (match > lead) out += kEllipsis;
  out += body;
  if (start + width < chars.size()) out += kEllipsis;
  return out;
}

void visit_search_texts(const nlohmann::json& value, const std::string& path, const TextVisitor& visit) {
  walk(value, path, visit);
}

void collect_text_matches(const nlohmann::json& value, const std::string& path, std::string_view needle,
                          std::vector<TextMatch>& out, std::size_t max_matches) {
  if (out.size() >= max_matches) return;
  walk(value, path, [&](const std::string& at, const std::string& text) {
    if (text_matches(text, needle)) out.emplace_back(at, text);
    return out.size() < max_matches;
  });
}

bool last_search_used_index() { return t_used_index; }

void set_search_pause_hook(std::function<void()> hook) {
  auto held = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hook_mu);
  g_between_scans.swap(held);
}

std::expected<std::vector<nlohmann::json>, StoreError> search_chats(ChatStore& store, std::string_view query,
                                                                   std::size_t limit, SearchPath path) {
  t_used_index = false;
  std::string_view trimmed = core::trim_unicode(query);
  if (trimmed.empty()) return std::vector<nlohmann::json>{};
  const std::string needle = core::unicode_lower(trimmed);
  if (limit == 0) limit = 1;
  // A trigram MATCH means "contains" only for 3 characters and more; a NUL would end the
  // query text early.
  const bool indexable = path == SearchPath::Auto && core::utf8_length(needle) >= 3 &&
                         needle.find('\0') == std::string::npos;

  // The search connection, inside one read transaction: the three scans see one snapshot, and a
  // save commits meanwhile without waiting for them.
  auto scanned = store.with_reader(ChatStore::Reader::Search, [&](sqlite3* conn) {
    return in_read_transaction(conn, [&](sqlite3* db) -> std::expected<std::vector<Hit>, StoreError> {
      std::vector<Hit> found;
      ScanResult r;
      if (indexable && search_index::complete(db)) {
        t_used_index = true;
        r = index_search(db, needle, limit, found);
      } else {
        r = scan_messages(db, needle, limit, found);
        if (auto hook = r ? between_scans_hook() : nullptr) (*hook)();
        if (r) r = scan_chats(db, needle, limit, found);
        if (r) r = scan_queue(db, needle, found);
      }
      if (!r) return std::unexpected(std::move(r.error()));
      std::stable_sort(found.begin(), found.end(), [](const Hit& a, const Hit& b) { return a.ts > b.ts; });
      if (found.size() > limit) found.resize(limit);
      return found;
    });
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  std::vector<Hit>& hits = *scanned;

  std::vector<nlohmann::json> out;
  out.reserve(hits.size());
  for (Hit& h : hits) {
    out.push_back(nlohmann::json{{"chat_id", std::move(h.chat_id)},
                                 {"title", std::move(h.title)},
                                 {"role", std::move(h.role)},
                                 {"kind", std::move(h.kind)},
                                 {"ts", std::move(h.ts)},
                                 {"snippet", h.snippet_prefix + search_snippet(h.source, needle, h.width)}});
  }
  return out;
}

}  // namespace qyx::store
