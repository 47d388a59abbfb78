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

// How the index's way reads the hits of one kind. First it judges that kind's newest entries
// one by one, a few times the limit of them: a frequent needle is settled there without asking
// the trigram index at all. Otherwise it takes the kind's candidates from the index and reads
// them either each looked up for its time (few candidates) or by walking the entries newest
// first past those that are no candidates (many: about limit × entries / candidates steps), in
// either case until the limit's newest hits are settled. Tests force one way of the two, with
// no first look.
enum class Reading { Choose, Lookup, Walk };
thread_local Reading t_reading = Reading::Choose;

// Step outcomes of one fetch: a row, no row, or a failed read.
int fetch(Stmt& st) {
  int rc = st.step();
  return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

// Candidate ids, ascending; no list at all stands for every entry.
using Ids = const std::vector<std::int64_t>*;

bool is_candidate(Ids ids, std::int64_t id) { return !ids || std::binary_search(ids->begin(), ids->end(), id); }

// Whether walking `entries` entries is cheaper than looking up each of `ids` candidates: a walk
// step costs about a third of a lookup, and a walk reads about limit × entries / candidates.
bool walk_pays(std::size_t ids, std::int64_t entries, std::size_t limit) {
  if (t_reading != Reading::Choose) return t_reading == Reading::Walk;
  if (ids == 0) return false;
  const double walk = static_cast<double>(limit) * static_cast<double>(std::max<std::int64_t>(entries, 1)) / static_cast<double>(ids);
  return walk < 3.0 * static_cast<double>(ids);
}

// How far the first look reads: after `soft` entries (or chats) it goes on only if the hits found
// so far promise the limit's within `hard`, so a rare needle costs it little.
struct Reach {
  std::size_t soft, hard;
  // Whether to read entry number `step` (from 1) with `hits` of `limit` found so far.
  bool goes_on(std::size_t step, std::size_t hits, std::size_t limit) const {
    if (step > hard) return false;
    if (step <= soft) return true;
    return hits > 0 && static_cast<double>(step) * static_cast<double>(limit) / static_cast<double>(hits) <= static_cast<double>(hard);
  }
};
constexpr Reach kNoReach{SIZE_MAX, SIZE_MAX};
// The entries the first look judges of a kind with times...
Reach first_look(std::size_t limit) { return Reach{times(limit, 2) + 16, times(limit, 8) + 64}; }
// ... and the chats it reads (a chat holds a few dozen texts).
constexpr Reach kFirstLookChats{4, 12};
// ... and the bytes of texts and chat documents it reads of each kind: a few huge texts among
// the newest must not cost every search their reading.
constexpr std::size_t kFirstLookBytes = std::size_t{1} << 20;

// Bytes a reading may still take; once a text is larger than what is left it is spent.
struct ByteBudget {
  std::size_t left = SIZE_MAX;
  bool spent = false;
  bool take(std::size_t n) {
    if (spent || n > left) return !(spent = true);
    left -= n;
    return true;
  }
};

std::size_t bytes_of(const Stmt& st, int col) { return static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col)); }

// The last id of a kind that is in use: ids only grow within their range, so it bounds the
// number of its entries.
std::int64_t entries_of(sqlite3* db, int kind) {
  const auto r = search_index::kind_range(kind);
  Stmt st(db, "SELECT max(id) FROM search_keys WHERE id BETWEEN ?1 AND ?2");
  if (!st.ok() || st.bind(1, r.first).bind(2, r.last).step() != SQLITE_ROW || st.is_null(0)) return 0;
  return st.int64(0) - r.first + 1;
}

// `judge` reads the row of one entry and gives its hit (rowid set), nothing, or a failure.
using Judge = std::function<std::expected<std::optional<Hit>, StoreError>(std::int64_t id)>;

// The hits of a kind whose entries carry their time (messages, queued prompts), newest first as
// the scan orders them (equal times by the newest row), collected in runs of equal times.
struct TimedHits {
  std::size_t limit;
  const Judge& judge;
  ByteBudget& budget;  // taken by the judge
  std::vector<Hit> hits;
  std::vector<std::int64_t> run;
  std::string run_ts;

  // Judges the run; true once the limit is reached.
  std::expected<bool, StoreError> settle() {
    const std::size_t first = hits.size();
    for (std::int64_t id : run) {
      auto hit = judge(id);
      if (!hit) return std::unexpected(std::move(hit.error()));
      if (*hit) hits.push_back(std::move(**hit));
    }
    run.clear();
    std::stable_sort(hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.ts != b.ts ? a.ts > b.ts : a.rowid > b.rowid; });
    return hits.size() >= limit;
  }
  // Adds a candidate in time order; true once the limit is reached.
  std::expected<bool, StoreError> add(std::int64_t id, std::string ts) {
    if (!run.empty() && ts != run_ts) {
      auto done = settle();
      if (!done || *done) return done;
    }
    run_ts = std::move(ts);
    run.push_back(id);
    return false;
  }
};

const char* kind_name(int kind) { return kind == search_index::kMessage ? "the messages" : "the queue"; }

// Walks the kind's entries newest first, judging the candidates among them. True when the hits
// are settled; false when more than `budget` entries, or more bytes than the judge's budget,
// were read first (its hits are dropped).
std::expected<bool, StoreError> walk_timed(sqlite3* db, int kind, Ids ids, Reach budget, TimedHits& t) {
  Stmt walk(db, "SELECT id, ts FROM search_keys WHERE kind=?1 ORDER BY ts DESC, id DESC");
  if (!walk.ok()) return std::unexpected(scan_failure(db, kind_name(kind)).error());
  walk.bind(1, std::int64_t{kind});
  std::size_t steps = 0;
  auto give_up = [&] {
    t.hits.clear();
    t.run.clear();
    return false;
  };
  int rc;
  while ((rc = walk.step()) == SQLITE_ROW) {
    if (!budget.goes_on(++steps, t.hits.size(), t.limit)) return give_up();
    const std::int64_t id = walk.int64(0);
    if (!is_candidate(ids, id)) continue;
    auto done = t.add(id, walk.text(1).value_or(""));
    if (!done) return done;
    if (t.budget.spent) return give_up();
    if (*done) return true;
  }
  if (rc != SQLITE_DONE) return std::unexpected(scan_failure(db, kind_name(kind)).error());
  if (auto done = t.settle(); !done) return done;
  if (t.budget.spent) return give_up();
  return true;
}

// Looks up each candidate's time and judges them newest first.
ScanResult lookup_timed(sqlite3* db, int kind, const std::vector<std::int64_t>& ids, TimedHits& t) {
  Stmt time_of(db, "SELECT ts FROM search_keys WHERE id=?1");
  if (!time_of.ok()) return scan_failure(db, kind_name(kind));
  std::vector<std::pair<std::string, std::int64_t>> timed;
  timed.reserve(ids.size());
  for (std::int64_t id : ids) {
    time_of.reset();
    time_of.bind(1, id);
    int got = fetch(time_of);
    if (got < 0) return scan_failure(db, kind_name(kind));
    if (got > 0) timed.emplace_back(time_of.text(0).value_or(""), id);
  }
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [ts, id] : timed) {
    auto done = t.add(id, std::move(ts));
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
  }
  if (auto done = t.settle(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

// The kind's hits from its candidates, by lookups or by a walk; a walk that reads far more
// entries than expected (the candidates are the old ones) gives way to the lookups.
ScanResult timed_from_candidates(sqlite3* db, int kind, const std::vector<std::int64_t>& ids, TimedHits& t) {
  if (walk_pays(ids.size(), entries_of(db, kind), t.limit)) {
    const std::size_t most = times(ids.size(), 8) + times(t.limit, 8);
    auto walked = walk_timed(db, kind, &ids, t_reading == Reading::Walk ? kNoReach : Reach{most, most}, t);
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (*walked) return {};
  }
  return lookup_timed(db, kind, ids, t);
}

// The chats' hits (titles, project paths, tool events), newest chat first as the scan orders
// them, until `limit` hits are found: every hit of a chat has its time, so no later chat can
// place one.
struct ChatHits {
  sqlite3* db;
  std::string_view needle;
  std::size_t limit;
  std::vector<Hit> hits;
  ByteBudget budget{};  // of the documents read
  Stmt chat_row{db, "SELECT id,title,project,doc,updated_at FROM chats WHERE rowid=?1"};

  ScanResult read_chat(std::int64_t rowid) {
    if (!chat_row.ok()) return scan_failure(db, "the chats");
    chat_row.reset();
    chat_row.bind(1, rowid);
    int got = fetch(chat_row);
    if (got < 0) return scan_failure(db, "the chats");
    if (got > 0 && budget.take(bytes_of(chat_row, 3))) chat_row_hits(chat_row, needle, limit, hits);
    return {};
  }
};

// Walks the chats newest first, reading those with a candidate among their texts (every chat
// without a list). True when the hits are settled; false when more than `budget` chats, or more
// document bytes than the reading's budget, came first (its hits are dropped).
std::expected<bool, StoreError> walk_chats(Ids ids, Reach budget, ChatHits& c) {
  sqlite3* db = c.db;
  Stmt order(db, "SELECT rowid, id FROM chats ORDER BY updated_at DESC, rowid DESC");
  Stmt texts(db, "SELECT id FROM search_keys WHERE chat_id=?1 AND kind=?2");
  if (!order.ok() || !texts.ok()) return std::unexpected(scan_failure(db, "the chats").error());
  std::size_t visited = 0;
  int rc = SQLITE_DONE;
  while (c.hits.size() < c.limit && (rc = order.step()) == SQLITE_ROW) {
    if (!budget.goes_on(++visited, c.hits.size(), c.limit)) {
      c.hits.clear();
      return false;
    }
    bool candidate = !ids;
    if (ids) {
      texts.reset();
      texts.bind(1, order.text(1).value_or("")).bind(2, std::int64_t{search_index::kChatText});
      int trc = SQLITE_DONE;
      while (!candidate && (trc = texts.step()) == SQLITE_ROW) candidate = is_candidate(ids, texts.int64(0));
      if (!candidate && trc != SQLITE_DONE) return std::unexpected(scan_failure(db, "the chats").error());
    }
    if (candidate)
      if (auto r = c.read_chat(order.int64(0)); !r) return std::unexpected(std::move(r.error()));
    if (c.budget.spent) {
      c.hits.clear();
      return false;
    }
  }
  if (c.hits.size() < c.limit && rc != SQLITE_DONE) return std::unexpected(scan_failure(db, "the chats").error());
  return true;
}

// Looks up each candidate's chat and reads the chats newest first.
ScanResult lookup_chats(const std::vector<std::int64_t>& ids, ChatHits& c) {
  sqlite3* db = c.db;
  Stmt owner(db, "SELECT chat_id FROM search_keys WHERE id=?1");
  Stmt chat_order(db, "SELECT rowid, updated_at FROM chats WHERE id=?1");
  if (!owner.ok() || !chat_order.ok()) return scan_failure(db, "the chats");
  std::vector<std::string> chat_ids;
  for (std::int64_t id : ids) {
    owner.reset();
    owner.bind(1, id);
    int got = fetch(owner);
    if (got < 0) return scan_failure(db, "the chats");
    if (got > 0) chat_ids.push_back(owner.text(0).value_or(""));
  }
  std::sort(chat_ids.begin(), chat_ids.end());
  chat_ids.erase(std::unique(chat_ids.begin(), chat_ids.end()), chat_ids.end());
  struct ChatRef {
    std::int64_t rowid;
    std::string updated_at;
  };
  std::vector<ChatRef> refs;
  for (const auto& id : chat_ids) {
    chat_order.reset();
    chat_order.bind(1, id);
    int got = fetch(chat_order);
    if (got < 0) return scan_failure(db, "the chats");
    if (got > 0) refs.push_back(ChatRef{chat_order.int64(0), chat_order.text(1).value_or("")});
  }
  std::sort(refs.begin(), refs.end(), [](const ChatRef& a, const ChatRef& b) {
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.rowid > b.rowid;
  });
  for (const ChatRef& r : refs) {
    if (c.hits.size() >= c.limit) break;
    if (auto read = c.read_chat(r.rowid); !read) return read;
  }
  return {};
}

ScanResult chats_from_candidates(const std::vector<std::int64_t>& ids, ChatHits& c) {
  if (ids.empty()) return {};
  std::int64_t chats = 0;
  {
    Stmt n(c.db, "SELECT max(rowid) FROM chats");
    if (n.ok() && n.step() == SQLITE_ROW) chats = n.int64(0);
  }
  // The walk asks each chat for its entries, which costs several lookups a chat.
  if (walk_pays(ids.size(), times(static_cast<std::size_t>(std::max<std::int64_t>(chats, 0)), 8), c.limit)) {
    const std::size_t most = ids.size() / 4 + times(c.limit, 4);
    auto walked = walk_chats(&ids, t_reading == Reading::Walk ? kNoReach : Reach{most, most}, c);
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (*walked) return {};
  }
  return lookup_chats(ids, c);
}

// The ids of one kind within the ascending list of all candidates.
std::vector<std::int64_t> ids_in(const std::vector<std::int64_t>& all, int kind) {
  const auto r = search_index::kind_range(kind);
  return {std::lower_bound(all.begin(), all.end(), r.first), std::upper_bound(all.begin(), all.end(), r.last)};
}

// The largest character, as UTF-8: a needle followed by it twice is above every trigram that
// begins with the needle.
constexpr std::string_view kLastChar = "\xF4\x8F\xBF\xBF";

// Ascending ids within `within` of the entries whose lower-cased text may hold `needle`, of one
// or two characters: each of its occurrences begins one of the text's trigrams (the index marks
// the end of every text), and the full-text table's own term list gives the rows of each term.
std::expected<std::vector<std::int64_t>, StoreError> short_needle_ids(sqlite3* db, std::string_view needle,
                                                                     search_index::KindRange within) {
  // The term list as a table of this connection alone: nothing is written to the store.
  if (auto r = exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_terms USING fts5vocab(main, search_fts, instance)"); !r)
    return std::unexpected(store_failure("searching the index: " + r.error()));
  const std::string above = std::string(needle) + std::string(kLastChar) + std::string(kLastChar);
  std::vector<std::int64_t> out;
  auto read_ids = [&](const char* sql) -> ScanResult {
    Stmt st(db, sql);
    if (!st.ok()) return scan_failure(db, "the index");
    st.bind_view(1, needle).bind(2, above);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      const std::int64_t id = st.int64(0);
      if (id >= within.first && id <= within.last) out.push_back(id);
    }
    if (rc != SQLITE_DONE) return scan_failure(db, "the index");
    return {};
  };
  if (auto r = read_ids("SELECT doc FROM temp.search_terms WHERE term >= ?1 AND term <= ?2"); !r)
    return std::unexpected(std::move(r.error()));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The index's way: each kind's hits as Reading says, judged by the scan's own tests, in the
// scan's order; only as many as the limit can use.
ScanResult index_search(sqlite3* db, std::string_view needle, std::size_t limit, std::vector<Hit>& found) {
  Stmt msg(db,
           "SELECT m.chat_id, c.title, m.role, m.content, m.ts, m.rowid FROM search_keys k"
           " JOIN messages m ON m.chat_id = k.chat_id AND m.seq = k.ref JOIN chats c ON c.id = m.chat_id WHERE k.id=?1");
  if (!msg.ok()) return scan_failure(db, "the messages");
  // Limited only during the first look.
  ByteBudget message_bytes, queue_bytes;
  Judge judge_message = [&](std::int64_t id) -> std::expected<std::optional<Hit>, StoreError> {
    msg.reset();
    msg.bind(1, id);
    int got = fetch(msg);
    if (got < 0) return std::unexpected(scan_failure(db, "the messages").error());
    if (got == 0 || !message_bytes.take(bytes_of(msg, 3))) return std::nullopt;
    if (msg.is_null(4) || !msg.text(3) || !text_matches(*msg.text(3), needle)) return std::nullopt;
    auto row = read_texts<5>(msg);
    if (!row) return std::nullopt;
    auto& [chat_id, title, role, content, ts] = *row;
    Hit h{std::move(chat_id), std::move(title), role, role, std::move(ts), {}, std::move(content)};
    h.rowid = msg.int64(5);
    return h;
  };
  Stmt queued(db,
              "SELECT q.chat_id, c.title, q.text, q.created_at, q.rowid FROM search_keys k"
              " JOIN queue q ON q.chat_id = k.chat_id AND q.seq = k.ref JOIN chats c ON c.id = q.chat_id WHERE k.id=?1");
  if (!queued.ok()) return scan_failure(db, "the queue");
  Judge judge_queued = [&](std::int64_t id) -> std::expected<std::optional<Hit>, StoreError> {
    queued.reset();
    queued.bind(1, id);
    int got = fetch(queued);
    if (got < 0) return std::unexpected(scan_failure(db, "the queue").error());
    if (got == 0 || !queue_bytes.take(bytes_of(queued, 2))) return std::nullopt;
    auto row = read_texts<4>(queued);
    if (!row || !text_matches((*row)[2], needle)) return std::nullopt;
    auto& [chat_id, title, text, created_at] = *row;
    Hit h{std::move(chat_id), std::move(title), "queue", "queue", std::move(created_at), {}, std::move(text)};
    h.rowid = queued.int64(4);
    return h;
  };
  TimedHits messages{limit, judge_message, message_bytes, {}, {}, {}};
  ChatHits chats{db, needle, limit, {}};
  TimedHits queue{limit, judge_queued, queue_bytes, {}, {}, {}};

  bool messages_done = false, chats_done = false, queue_done = false;
  if (t_reading == Reading::Choose) {
    message_bytes.left = queue_bytes.left = chats.budget.left = kFirstLookBytes;
    auto m = walk_timed(db, search_index::kMessage, nullptr, first_look(limit), messages);
    if (!m) return std::unexpected(std::move(m.error()));
    auto c = walk_chats(nullptr, kFirstLookChats, chats);
    if (!c) return std::unexpected(std::move(c.error()));
    auto q = walk_timed(db, search_index::kQueued, nullptr, first_look(limit), queue);
    if (!q) return std::unexpected(std::move(q.error()));
    messages_done = *m, chats_done = *c, queue_done = *q;
    message_bytes = queue_bytes = chats.budget = ByteBudget{};
  }
  if (!messages_done || !chats_done || !queue_done) {
    // One question to the index for the kinds still open: their ids lie in separate ranges, in
    // the order of the kinds, so the question spans from the first open kind to the last.
    const int first = !messages_done ? search_index::kMessage : !chats_done ? search_index::kChatText : search_index::kQueued;
    const int last = !queue_done ? search_index::kQueued : !chats_done ? search_index::kChatText : search_index::kMessage;
    const search_index::KindRange within{search_index::kind_range(first).first, search_index::kind_range(last).last};
    std::expected<std::vector<std::int64_t>, StoreError> all;
    if (core::utf8_length(needle) < 3) {
      all = short_needle_ids(db, needle, within);
    } else if (auto ids = search_index::matching_ids(db, needle, within)) {
      all = std::move(*ids);
    } else {
      all = std::unexpected(store_failure(ids.error()));
    }
    if (!all) return std::unexpected(std::move(all.error()));
    if (!messages_done)
      if (auto r = timed_from_candidates(db, search_index::kMessage, ids_in(*all, search_index::kMessage), messages); !r) return r;
    if (!chats_done)
      if (auto r = chats_from_candidates(ids_in(*all, search_index::kChatText), chats); !r) return r;
    if (!queue_done)
      if (auto r = timed_from_candidates(db, search_index::kQueued, ids_in(*all, search_index::kQueued), queue); !r) return r;
  }
  for (auto& h : messages.hits) found.push_back(std::move(h));
  if (auto hook = between_scans_hook()) (*hook)();
  for (auto& h : chats.hits) found.push_back(std::move(h));
  for (auto& h : queue.hits) found.push_back(std::move(h));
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
  t_reading = path == SearchPath::IndexLookup ? Reading::Lookup : path == SearchPath::IndexWalk ? Reading::Walk : Reading::Choose;
  std::string_view trimmed = core::trim_unicode(query);
  if (trimmed.empty()) return std::vector<nlohmann::json>{};
  const std::string needle = core::unicode_lower(trimmed);
  if (limit == 0) limit = 1;
  // A NUL would end the query text early.
  const bool indexable = path != SearchPath::Scan && needle.find('\0') == std::string::npos;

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
