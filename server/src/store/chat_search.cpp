#include "store/chat_search.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "store/sqlite.hpp"

namespace qyx::store {

namespace {

constexpr std::size_t kTextWidth = 220;
constexpr std::size_t kToolWidth = 260;
constexpr std::size_t kMatchesPerToolEvent = 2;
constexpr std::string_view kEllipsis = "\u2026";

// One character at byte i: its code point and length. A byte that does not start a
// well-formed sequence stands for one U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode_one(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned c = p[i];
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
  if (len == 0 || i + len > s.size()) return {U'\uFFFD', 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return {U'\uFFFD', 1};
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {U'\uFFFD', 1};
  return {cp, len};
}

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_one(s, i);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

UCaseMap* open_root_case_map() {
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &err);  // root locale: no Turkish or Lithuanian rules
  return U_FAILURE(err) ? nullptr : map;
}

std::optional<std::string_view> icu_lower(UCaseMap* map, std::string_view s, std::string& buf) {
  if (!map || s.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  buf.resize(s.size() + s.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, buf.data(), static_cast<int32_t>(buf.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      buf.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::string_view(buf);
  }
  return std::nullopt;
}

// ICU's lower case of every character of the Basic Multilingual Plane whose lower case is one
// character of the same UTF-8 length; 0 for the others (and for surrogates), whose texts go
// through ICU itself. Built once per process.
struct LowerTable {
  std::vector<char16_t> bmp = std::vector<char16_t>(0x10000, 0);

  LowerTable() {
    UCaseMap* map = open_root_case_map();
    if (!map) return;
    std::string one, buf;
    for (char32_t cp = 0x80; cp < 0x10000; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (cp == 0x3A3) continue;  // capital sigma: its lower case depends on the letters around it
      one.clear();
      core::append_utf8(one, cp);
      auto low = icu_lower(map, one, buf);
      if (!low || low->size() != one.size()) continue;
      auto [lc, len] = decode_one(*low, 0);
      if (len == low->size() && lc < 0x10000) bmp[cp] = static_cast<char16_t>(lc);
    }
    ucasemap_close(map);
  }
};

const LowerTable& lower_table() {
  static const LowerTable t;
  return t;
}

// Lower-cases into a buffer of its own, reused from call to call: the search lower-cases every
// message of the store, so allocations per text would dominate. Texts of BMP characters with a
// simple lower case go through the table; anything else (sigma, İ, characters beyond the BMP)
// through ICU.
class Lowerer {
 public:
  Lowerer() : table_(lower_table().bmp), map_(open_root_case_map()) {}
  ~Lowerer() {
    if (map_) ucasemap_close(map_);
  }
  Lowerer(const Lowerer&) = delete;
  Lowerer& operator=(const Lowerer&) = delete;

  // Nothing for text that is not well-formed UTF-8. The view lives until the next call.
  std::optional<std::string_view> lower(std::string_view s) {
    if (auto fast = table_lower(s)) return fast;
    if (!core::is_valid_utf8(s)) return std::nullopt;
    return icu_lower(map_, s, buf_);
  }

 private:
  std::optional<std::string_view> table_lower(std::string_view s) {
    buf_.resize(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    char* out = buf_.data();
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
      unsigned c = p[i];
      if (c < 0x80) {
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        ++i;
      } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
        char32_t low = table_[(c & 0x1F) << 6 | (p[i + 1] & 0x3F)];
        if (!low) return std::nullopt;
        out[i] = static_cast<char>(0xC0 | (low >> 6));
        out[i + 1] = static_cast<char>(0x80 | (low & 0x3F));
        i += 2;
      } else if ((c & 0xF0) == 0xE0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
        // Overlong forms and surrogates have no entry and fall through to the checked path.
        char32_t low = table_[(c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F)];
        if (!low || (((c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6) < 0x800)) return std::nullopt;
        out[i] = static_cast<char>(0xE0 | (low >> 12));
        out[i + 1] = static_cast<char>(0x80 | ((low >> 6) & 0x3F));
        out[i + 2] = static_cast<char>(0x80 | (low & 0x3F));
        i += 3;
      } else {
        return std::nullopt;
      }
    }
    return std::string_view(buf_);
  }

  const std::vector<char16_t>& table_;
  UCaseMap* map_ = nullptr;
  std::string buf_;
};

Lowerer& lowerer() {
  thread_local Lowerer l;
  return l;
}

bool text_matches(std::string_view text, std::string_view needle) {
  auto low = lowerer().lower(text);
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

std::string unicode_lower(std::string_view text) {
  std::string valid;
  if (!core::is_valid_utf8(text)) {
    for (char32_t cp : decode_utf8(text)) core::append_utf8(valid, cp);
    text = valid;
  }
  auto low = lowerer().lower(text);
  return low ? std::string(*low) : std::string(text);
}

std::string search_snippet(std::string_view text, std::string_view needle, std::size_t width) {
  std::vector<char32_t> chars = decode_utf8(text);
  std::string low = unicode_lower(text);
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

std::expected<std::vector<nlohmann::json>, StoreError> search_chats(ChatStore& store, std::string_view query,
                                                                   std::size_t limit) {
  std::string_view trimmed = core::trim_unicode(query);
  if (trimmed.empty()) return std::vector<nlohmann::json>{};
  const std::string needle = unicode_lower(trimmed);
  if (limit == 0) limit = 1;

  auto scanned = store.with_db([&](sqlite3* db) -> std::expected<std::vector<Hit>, StoreError> {
    std::vector<Hit> found;
    ScanResult r = scan_messages(db, needle, limit, found);
    if (r) r = scan_chats(db, needle, limit, found);
    if (r) r = scan_queue(db, needle, found);
    if (!r) return std::unexpected(std::move(r.error()));
    std::stable_sort(found.begin(), found.end(), [](const Hit& a, const Hit& b) { return a.ts > b.ts; });
    if (found.size() > limit) found.resize(limit);
    return found;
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
