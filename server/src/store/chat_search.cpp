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
};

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

ScanResult scan_chats(sqlite3* db, std::string_view needle, std::size_t limit, std::vector<Hit>& hits) {
  Stmt st(db, "SELECT id,title,project,doc,updated_at FROM chats ORDER BY updated_at DESC");
  if (!st.ok()) return scan_failure(db, "the chats");
  const std::size_t bound = times(limit, 3);
  auto valid = [](const std::optional<std::string>& t) { return t && core::is_valid_utf8(*t); };
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto id = st.text(0), title = st.text(1), project = st.text(2), doc = st.text(3), updated_at = st.text(4);
    if (!valid(id) || !valid(title) || !valid(project) || !doc || !valid(updated_at)) continue;
    bool title_hit = text_matches(*title, needle);
    bool project_hit = !title_hit && text_matches(*project, needle);
    // The document is read only as JSON, whose reader refuses ill-formed UTF-8 by itself; it is
    // checked here only when the row is about to give a chat hit.
    if ((title_hit || project_hit) && !core::is_valid_utf8(*doc)) continue;
    Hit chat{std::move(*id), std::move(*title), "title", "chat", std::move(*updated_at), {}, {}};
    if (title_hit || project_hit) {
      hits.push_back(chat);
      hits.back().source = title_hit ? hits.back().title : std::move(*project);
    }
    scan_tool_events(chat, *doc, needle, bound, hits);
  }
  if (rc != SQLITE_DONE) return scan_failure(db, "the chats");
  return {};
}

ScanResult scan_queue(sqlite3* db, std::string_view needle, std::vector<Hit>& hits) {
  Stmt st(db,
          "SELECT q.chat_id, c.title, q.text, q.created_at"
          " FROM queue q JOIN chats c ON c.id=q.chat_id ORDER BY q.created_at DESC");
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

void walk(const nlohmann::json& v, const std::string& path, std::string_view needle, std::vector<TextMatch>& out,
          std::size_t max_matches) {
  if (out.size() >= max_matches) return;
  switch (v.type()) {
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      std::string_view t = core::trim_unicode(s);
      if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
        if (auto inner = core::parse_json(t); inner && (inner->is_object() || inner->is_array())) {
          walk(*inner, path, needle, out, max_matches);
          return;
        }
      }
      if (text_matches(s, needle)) out.emplace_back(path, s);
      return;
    }
    case nlohmann::json::value_t::array: {
      std::size_t i = 0;
      for (const auto& e : v) {
        walk(e, path + "[" + std::to_string(i++) + "]", needle, out, max_matches);
        if (out.size() >= max_matches) return;
      }
      return;
    }
    case nlohmann::json::value_t::object:
      // nlohmann::json keeps its keys in ascending byte order.
      for (const auto& [key, e] : v.items()) {
        if (key == "images") continue;
        walk(e, path.empty() ? key : path + "." + key, needle, out, max_matches);
        if (out.size() >= max_matches) return;
      }
      return;
    default:
      return;
  }
}

}  // namespace

std::string search_snippet(std::string_view text, std::string_view needle, std::size_t width) {
  std::vector<char32_t> chars = decode_chars(text);
  std::string low = core::unicode_lower(text);
  std::size_t match = 0;
  if (auto p = low.find(needle); p != std::string::npos) match = core::utf8_length(std::string_view(low).substr(0, p));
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

void collect_text_matches(const nlohmann::json& value, const std::string& path, std::string_view needle,
                          std::vector<TextMatch>& out, std::size_t max_matches) {
  walk(value, path, needle, out, max_matches);
}

void set_search_pause_hook(std::function<void()> hook) {
  auto held = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hook_mu);
  g_between_scans.swap(held);
}

std::expected<std::vector<nlohmann::json>, StoreError> search_chats(ChatStore& store, std::string_view query,
                                                                   std::size_t limit) {
  std::string_view trimmed = core::trim_unicode(query);
  if (trimmed.empty()) return std::vector<nlohmann::json>{};
  const std::string needle = core::unicode_lower(trimmed);
  if (limit == 0) limit = 1;

  // The search connection, inside one read transaction: the three scans see one snapshot, and a
  // save commits meanwhile without waiting for them.
  auto scanned = store.with_reader(ChatStore::Reader::Search, [&](sqlite3* conn) {
    return in_read_transaction(conn, [&](sqlite3* db) -> std::expected<std::vector<Hit>, StoreError> {
      std::vector<Hit> found;
      ScanResult r = scan_messages(db, needle, limit, found);
      if (auto hook = r ? between_scans_hook() : nullptr) (*hook)();
      if (r) r = scan_chats(db, needle, limit, found);
      if (r) r = scan_queue(db, needle, found);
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
