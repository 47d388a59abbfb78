// Prepared docs from index texts (see query_view.hpp).
#include "index-core/query_view.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <unordered_map>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/json_member.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// Process-wide and shared by all threads. Only finish_doc raises it, so a doc taken over from an
// earlier view or given its counts by `known` is not counted.
std::atomic<std::uint64_t> g_docs_tokenised{0};

// Deeper than any index file nests: the whole parse decides about such a text.
constexpr int kMaxScanDepth = 64;

bool is_word_char(char32_t cp) { return cp == U'_' || core::is_alphanumeric(cp); }

// Counts every run of word characters of 2 characters up to 60 bytes, lower-cased, into the doc.
void count_tokens(PreparedDoc& doc) {
  // Keyed by views of the doc's text where a run is its own lower case (the text is lower-cased
  // already, so nearly always), else of a copy kept here until the doc has its tokens.
  thread_local std::unordered_map<std::string_view, std::uint32_t> counts;
  // A deque, because emplace_back leaves its existing elements where they are and the map's keys
  // point into these strings. In a vector, growth would move short strings and leave those keys
  // dangling.
  thread_local std::deque<std::string> lowered;
  counts.clear();
  lowered.clear();
  const std::string_view text = doc.text;
  std::size_t i = 0, run_start = 0, run_chars = 0;
  auto close_run = [&](std::size_t end) {
    // The lower limit is in characters, the upper one in bytes. A run of 30 two-byte Cyrillic
    // letters (60 bytes) counts and one of 31 does not; a single such letter is dropped although
    // it takes 2 bytes.
    if (run_chars >= 2 && end - run_start <= 60) {
      std::string_view run = text.substr(run_start, end - run_start);
      auto low = core::unicode_lower_view(run);
      if (!low || *low != run) run = lowered.emplace_back(low ? std::string(*low) : core::unicode_lower(run));
      ++counts[run];
      ++doc.token_count;
    }
    run_chars = 0;
  };
  while (i < text.size()) {
    const std::size_t start = i;
    const auto byte = static_cast<unsigned char>(text[i]);
    bool word;
    if (byte < 0x80) {
      // ASCII: a letter, a digit or "_" (what the Unicode classes give for these).
      ++i;
      // Setting bit 0x20 folds "A".."Z" onto "a".."z" and brings no other ASCII character into
      // that range: "@" becomes 0x60 and "[" becomes 0x7B, just outside either end.
      word = byte == '_' || (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
    } else {
      // Decoding moves `i` past the whole character, which is why the run's bounds are taken from
      // `start`.
      auto cp = core::decode_utf8(text, i);
      word = cp && is_word_char(*cp);
    }
    if (word) {
      if (run_chars == 0) run_start = start;
      ++run_chars;
    } else {
      close_run(start);
    }
  }
  // A run that reaches the end of the text has no separator after it to close it.
  close_run(text.size());
  doc.token_list.reserve(counts.size());
  // The tokens are copied into the doc here, so it keeps no view into the thread's map or deque.
  // Their order is the hash map's and carries no meaning.
  for (const auto& [token, n] : counts) {
    doc.token_list.push_back({static_cast<std::uint32_t>(doc.tokens.size()), static_cast<std::uint32_t>(token.size()), n});
    doc.tokens += token;
  }
}

// The search text's parts besides the path.
struct TextParts {
  std::vector<std::string> symbols, keywords;  // their string elements
  std::string doc;                             // when a string
};

// Builds the lower-cased search text, then gets its counts from `known` or by tokenising. The path
// goes in twice, so each of its words counts double: "src/foo.cpp" alone gives "src", "foo" and
// "cpp" a count of 2 each. The spaces keep neighbouring parts from joining into one token.
std::shared_ptr<PreparedDoc> finish_doc(std::shared_ptr<PreparedDoc> doc, const TextParts& parts,
                                        const KnownTokens& known = nullptr) {
  std::string text = doc->path + " " + doc->path + " ";
  for (const auto& s : parts.symbols) text += s + " ";
  text += " " + parts.doc + " ";
  for (const auto& s : parts.keywords) text += s + " ";
  doc->text = core::unicode_lower(text);
  // Asked only after the text is set, since `known` finds the counts by that text.
  if (known && known(*doc)) return doc;
  g_docs_tokenised.fetch_add(1, std::memory_order_relaxed);
  count_tokens(*doc);
  return doc;
}

// Ascending byte order, the order in which a dumped nlohmann object lists its keys. entry_text
// relies on it to lay out an entry as prepare_doc's dump() does. The position of a key here is
// also its slot in the `values` array.
constexpr const char* kEntryKeys[] = {"dependents", "deps", "doc", "ext", "imports", "keywords", "symbols"};

// A scanned value has at least one character, so an empty view can only mean an absent member,
// written as null. Values are copied as they stand in the text: one with inner white space differs
// from its compact dump, which costs no more than tokenising that doc again.
std::string entry_text(const std::string_view (&values)[7]) {
  std::string out = "{";
  for (std::size_t k = 0; k < 7; ++k) {
    if (k) out += ',';
    out += '"';
    out += kEntryKeys[k];
    out += "\":";
    out += values[k].empty() ? std::string_view("null") : values[k];
  }
  return out + "}";
}

// The path is not compared because the earlier doc was looked up by it. `layer_is_string` tells an
// entry whose layer is "" from one without a string layer; both have an empty `layer`.
bool reusable(const std::shared_ptr<const PreparedDoc>& d, const PreparedDoc& now) {
  // A doc of a token file's segment has its counts only there: it is made again.
  return d && d->layer_is_string == now.layer_is_string && d->layer == now.layer && d->entry == now.entry &&
         (d->token_count == 0 || !d->token_list.empty());
}

// A strict reader of the plain JSON the index's writers write.
class Scan {
 public:
  // Keeps only a view, so the text must outlive the scan. A reader method that returns false may
  // leave the position and depth anywhere: every failure ends the whole scan, and nothing is
  // retried from there.
  explicit Scan(std::string_view t) : t_(t) {}
  // With `each`, the files' members are handed to it as texts instead of made into docs.
  std::function<void(std::string&&, std::string_view)> each;

  // Reads the top-level object and requires that nothing but white space follows it. Members other
  // than "files" and "indexed_at" are checked for form and dropped. Without a "files" member the
  // scan still succeeds, with `has_files` false and no docs.
  std::optional<ScannedIndex> index(const EarlierDoc& earlier) {
    ScannedIndex out;
    bool seen_files = false, seen_at = false;
    ws();
    if (!eat('{')) return std::nullopt;
    ws();
    if (!eat('}')) {
      for (;;) {
        ws();
        std::string key;
        if (!string(&key)) return std::nullopt;
        ws();
        if (!eat(':')) return std::nullopt;
        ws();
        if (key == "files") {
          if (seen_files || !files(out, earlier)) return std::nullopt;
          seen_files = out.has_files = true;
        } else if (key == "indexed_at") {
          const std::size_t start = i_;
          if (seen_at || !skip()) return std::nullopt;
          seen_at = true;
          // skip() finds where the value ends, and only that slice is parsed into a JSON value.
          // Exceptions are turned off, so a parse failure shows as a discarded value.
          out.indexed_at = json::parse(t_.substr(start, i_ - start), nullptr, false);
          if (out.indexed_at.is_discarded()) return std::nullopt;
        } else if (!skip()) {
          return std::nullopt;
        }
        ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return std::nullopt;
      }
    }
    ws();
    if (i_ != t_.size()) return std::nullopt;
    return out;
  }

 private:
  // False at the end of the text as well, so callers need no bounds check of their own; nothing is
  // consumed on a mismatch.
  bool eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool hex4(std::uint32_t& v) {
    if (t_.size() - i_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // A string (the text is valid UTF-8, checked before), decoded into `out` when given.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    // `run` marks the start of the plain characters not yet copied. They are appended in one piece
    // at the next escape or at the closing quote. `out` is appended to, never cleared, so a reused
    // string must be emptied by the caller.
    std::size_t run = i_;
    for (;;) {
      if (i_ >= t_.size()) return false;
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        if (out) out->append(t_.substr(run, i_ - run));
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (out) out->append(t_.substr(run, i_ - run));
      ++i_;
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) core::append_utf8(*out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
      if (plain && out) out->push_back(plain);
      run = i_;
    }
  }
  bool literal(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // An unsigned integer of at most 19 digits (it fits 64 bits), no leading zero, no fraction.
  bool number() {
    const std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    const std::size_t n = i_ - start;
    // A minus sign also ends here, with no digits read, as does any character that starts no JSON
    // value, since skip() sends those to this method. "0" passes and "012" does not.
    if (n == 0 || n > 19 || (n > 1 && t_[start] == '0')) return false;
    return i_ >= t_.size() || (t_[i_] != '.' && t_[i_] != 'e' && t_[i_] != 'E');
  }
  // Checks and passes one value of any type, calling itself for nested ones; the depth limit
  // bounds that recursion. The closing character is tried before the loop, so "[]" passes, while
  // "[1,]" fails because a value must follow each comma.
  bool skip() {
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '"') return string(nullptr);
    if (c == '{' || c == '[') {
      if (++depth_ > kMaxScanDepth) return false;
      const char close = c == '{' ? '}' : ']';
      ++i_;
      ws();
      if (!eat(close)) {
        for (;;) {
          ws();
          if (c == '{') {
            if (!string(nullptr)) return false;
            ws();
            if (!eat(':')) return false;
            ws();
          }
          if (!skip()) return false;
          ws();
          if (eat(',')) continue;
          if (eat(close)) break;
          return false;
        }
      }
      --depth_;
      return true;
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }
  // An array value: its string elements into `out` (others skipped); any other value skipped.
  bool strings_of(std::vector<std::string>& out) {
    // A "symbols" or "keywords" value that is no array adds nothing to the search text, yet
    // entry() still keeps its text in the doc's entry.
    if (i_ >= t_.size() || t_[i_] != '[') return skip();
    if (++depth_ > kMaxScanDepth) return false;
    ++i_;
    ws();
    if (!eat(']')) {
      for (;;) {
        ws();
        if (i_ < t_.size() && t_[i_] == '"') {
          if (!string(&out.emplace_back())) return false;
        } else if (!skip()) {
          return false;
        }
        ws();
        if (eat(',')) continue;
        if (eat(']')) break;
        return false;
      }
    }
    --depth_;
    return true;
  }

  // Makes a doc of each member or, with `each`, hands the members over in text order without
  // sorting them or looking for repeated paths.
  bool files(ScannedIndex& out, const EarlierDoc& earlier) {
    if (!eat('{')) return false;  // a files value of another type: the whole parse decides
    ws();
    if (eat('}')) return true;
    bool sorted = true;
    for (;;) {
      ws();
      auto doc = std::make_shared<PreparedDoc>();
      if (!string(&doc->path)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (each) {
        const std::size_t start = i_;
        if (!skip()) return false;
        each(std::move(doc->path), t_.substr(start, i_ - start));
        ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
      if (!entry(doc, earlier, out.docs)) return false;
      // The test is strict, so two equal neighbouring paths also clear `sorted` and reach the
      // duplicate check below. Paths that stay strictly ascending cannot repeat and skip both the
      // sort and the check.
      if (out.docs.size() >= 2 && !(out.docs[out.docs.size() - 2]->path < out.docs.back()->path)) sorted = false;
      ws();
      if (eat(',')) continue;
      if (eat('}')) break;
      return false;
    }
    if (!sorted) {
      std::stable_sort(out.docs.begin(), out.docs.end(), [](const auto& a, const auto& b) { return a->path < b->path; });
      // A repeated path keeps its later member in a parsed map: left to the whole parse.
      for (std::size_t k = 1; k < out.docs.size(); ++k)
        if (out.docs[k - 1]->path == out.docs[k]->path) return false;
    }
    return true;
  }

  // Reads one files member and appends exactly one doc on success. A value that is no object still
  // gets a doc, searchable by its path alone and with an empty `entry`, which sets it apart from
  // an object with none of the kept keys.
  bool entry(std::shared_ptr<PreparedDoc>& doc, const EarlierDoc& earlier,
             std::vector<std::shared_ptr<const PreparedDoc>>& docs) {
    TextParts parts;
    if (i_ >= t_.size() || t_[i_] != '{') {
      if (!skip()) return false;
    } else {
      std::string_view values[7];
      ++i_;
      if (++depth_ > kMaxScanDepth) return false;
      ws();
      if (!eat('}')) {
        std::string key;
        for (;;) {
          ws();
          key.clear();
          if (!string(&key)) return false;
          ws();
          if (!eat(':')) return false;
          ws();
          const std::size_t start = i_;
          const auto* k = std::find(std::begin(kEntryKeys), std::end(kEntryKeys), key);
          const bool is_layer = key == "layer";
          if (is_layer) {
            // A repeated member fails the scan, because a parsed map would hold just one of the
            // two. The flag covers only the entry's own keys, as skip() does not look at nested
            // ones, and it is reset when the entry closes.
            if (seen_layer_) return false;
            seen_layer_ = true;
            if (i_ < t_.size() && t_[i_] == '"') {
              if (!string(&doc->layer)) return false;
              doc->layer_is_string = true;
            } else if (!skip()) {
              return false;
            }
          } else if (k != std::end(kEntryKeys)) {
            const std::size_t slot = static_cast<std::size_t>(k - std::begin(kEntryKeys));
            if (!values[slot].empty()) return false;
            bool ok = true;
            if (key == "symbols") ok = strings_of(parts.symbols);
            else if (key == "keywords") ok = strings_of(parts.keywords);
            else if (key == "doc" && i_ < t_.size() && t_[i_] == '"') ok = string(&parts.doc);
            else ok = skip();
            if (!ok) return false;
            // The slice runs from the value's first character to just past its last, without the
            // white space around it. It views the scanned text until entry_text copies it.
            values[slot] = t_.substr(start, i_ - start);
          } else if (!skip()) {
            return false;
          }
          ws();
          if (eat(',')) continue;
          if (eat('}')) break;
          return false;
        }
      }
      --depth_;
      seen_layer_ = false;
      doc->entry = entry_text(values);
    }
    if (earlier)
      if (auto d = earlier(doc->path); reusable(d, *doc)) {
        docs.push_back(std::move(d));
        return true;
      }
    docs.push_back(finish_doc(std::move(doc), parts));
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool seen_layer_ = false;
};

}  // namespace

// Does for a parsed entry what Scan::entry does for its text and must fill the same fields, or
// docs made one way could not be taken over by the other. `earlier` is asked first, as a hit saves
// building the search text; `known` is asked only after a miss.
std::shared_ptr<const PreparedDoc> prepare_doc(const std::string& path, const json& entry, const EarlierDoc& earlier,
                                               const KnownTokens& known) {
  auto doc = std::make_shared<PreparedDoc>();
  doc->path = path;
  TextParts parts;
  if (entry.is_object()) {
    const json& layer = json_member(entry, "layer");
    if (layer.is_string()) {
      doc->layer = layer.get<std::string>();
      doc->layer_is_string = true;
    }
    json kept = json::object();
    for (const char* key : kEntryKeys) kept[key] = json_member(entry, key);
    doc->entry = kept.dump();
    for (auto [key, into] : {std::pair{"symbols", &parts.symbols}, std::pair{"keywords", &parts.keywords}})
      if (const json& v = json_member(entry, key); v.is_array())
        for (const auto& s : v)
          if (s.is_string()) into->push_back(s.get<std::string>());
    if (const json& d = json_member(entry, "doc"); d.is_string()) parts.doc = d.get<std::string>();
  }
  if (earlier)
    if (auto d = earlier(path); reusable(d, *doc)) return d;
  return finish_doc(std::move(doc), parts, known);
}

// `each` runs while the scan is still under way, so it may have received entries before a later
// part of the text fails. On an empty result the caller has to drop what it gathered. `has_files`
// is written only on success.
std::optional<json> scan_index_entries(std::string_view text,
                                      const std::function<void(std::string&& path, std::string_view entry)>& each,
                                      bool* has_files) {
  if (text.starts_with("\xEF\xBB\xBF") || !core::is_valid_utf8(text)) return std::nullopt;
  Scan scan(text);
  scan.each = each;
  auto out = scan.index(nullptr);
  if (!out) return std::nullopt;
  if (has_files) *has_files = out->has_files;
  // An absent "indexed_at" comes back as a JSON null inside the optional, distinct from the empty
  // optional of a failed scan.
  return std::move(out->indexed_at);
}

// Relaxed order is enough, since the number stands alone and no other data is published through
// it.
std::uint64_t prepared_docs_made() { return g_docs_tokenised.load(std::memory_order_relaxed); }

std::optional<ScannedIndex> scan_index_text(std::string_view text, const EarlierDoc& earlier) {
  // Invalid UTF-8 and a byte-order mark are the whole parse's to judge.
  if (text.starts_with("\xEF\xBB\xBF") || !core::is_valid_utf8(text)) return std::nullopt;
  // The docs own copies of all they hold, so the text may be released once this returns.
  return Scan(text).index(earlier);
}

}  // namespace qyx::index
