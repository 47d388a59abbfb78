// Loading a tokenizer.json definition: a scanner made for its two big members (the vocabulary
// and the merges, a quarter of a million strings, read in place without building a JSON tree),
// nlohmann for the small ones, and the checks that the definition is the one expected and of the
// shape the encoder implements.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <bit>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <span>

#include "base/diag_log.hpp"
#include "common/core/strings.hpp"
#include "llm/tokenizer_impl.hpp"

namespace qyx::llm {

// ---------------------------------------------------------------- merge table

void MergeTable::reserve(std::size_t merges) {
  std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, merges * 2));
  slots_ = ZeroedArray<Slot>(cap);
  mask_ = cap - 1;
  shift_ = 64 - std::countr_zero(cap);
  size_ = 0;
}

void MergeTable::insert(TokenId left, TokenId right, Merge m) {
  if ((size_ + 1) * 2 > slots_.size()) {
    ZeroedArray<Slot> old = std::move(slots_);
    reserve(std::max<std::size_t>(size_ + 1, old.size()));
    for (const Slot& s : old)
      if (s.key != kEmpty) insert(TokenId(~s.key >> 32), TokenId(~s.key), s.merge);
  }
  const std::uint64_t key = pack(left, right);
  for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.key == ~key) {
      s.merge = m;
      return;
    }
    if (s.key == kEmpty) {
      s.key = ~key;
      s.merge = m;
      ++size_;
      return;
    }
  }
}

namespace {

using nlohmann::json;

// ---------------------------------------------------------------- JSON scanning

// A cursor over JSON text for the members read in place. The first error is kept with its byte
// offset; every call after it fails.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  const std::string& error() const { return error_; }
  bool fail(std::string_view what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(p_ - begin_);
    return false;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }
  bool eat(char c) {
    if (!at(c)) return fail(std::string("expected '") + c + "'");
    ++p_;
    return true;
  }
  bool at_end() {
    ws();
    return p_ == end_;
  }

  // A string's content: a view of the text itself when it has no escape, else decoded into
  // `buf` (the view then points there).
  bool string(std::string_view& out, std::string& buf) {
    if (!eat('"')) return false;
    const char* start = p_;
    // Eight bytes at a time while none is a quote, a backslash or a control character.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh)) break;
      p_ += 8;
    }
    while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
      if (static_cast<unsigned char>(*p_) < 0x20) return fail("control character in a string");
      ++p_;
    }
    if (p_ == end_) return fail("unterminated string");
    if (*p_ == '"') {
      out = std::string_view(start, p_ - start);
      ++p_;
      return true;
    }
    buf.assign(start, p_);
    while (true) {
      if (p_ == end_) return fail("unterminated string");
      char c = *p_++;
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        buf.push_back(c);
        continue;
      }
      if (p_ == end_) return fail("unterminated string");
      switch (char e = *p_++) {
        case '"': case '\\': case '/': buf.push_back(e); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone surrogate");
            p_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone surrogate");
          }
          core::append_utf8(buf, static_cast<char32_t>(cp));
          break;
        }
        default: return fail("invalid escape");
      }
    }
    out = buf;
    return true;
  }

  bool unsigned_int(std::uint64_t& out) {
    ws();
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("expected an unsigned integer");
    std::uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      if (v > (UINT64_MAX - 9) / 10) return fail("integer out of range");
      v = v * 10 + std::uint64_t(*p_++ - '0');
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return fail("expected an unsigned integer");
    out = v;
    return true;
  }

  // Whether a view returned by string() points into the text itself (so it lives as long).
  bool in_text(std::string_view s) const { return s.data() >= begin_ && s.data() + s.size() <= end_; }

  // Any value, passed over; its text (without the white space before it) in `span`.
  bool skip_value(std::string_view& span, int depth = 0) {
    ws();
    const char* start = p_;
    if (!skip(depth)) return false;
    span = std::string_view(start, p_ - start);
    return true;
  }

  // The members of an object: `member(key)` reads each value.
  template <class F>
  bool object(F&& member) {
    if (!eat('{')) return false;
    if (at('}')) return ++p_, true;
    std::string buf;
    while (true) {
      std::string_view key;
      if (!string(key, buf) || !eat(':')) return false;
      if (!member(key)) return false;
      if (at(',')) {
        ++p_;
        continue;
      }
      return eat('}');
    }
  }

  template <class F>
  bool array(F&& element) {
    if (!eat('[')) return false;
    if (at(']')) return ++p_, true;
    while (true) {
      if (!element()) return false;
      if (at(',')) {
        ++p_;
        continue;
      }
      return eat(']');
    }
  }

 private:
  static constexpr int kMaxDepth = 128;

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return fail("short \\u escape");
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail("invalid \\u escape");
      cp = cp * 16 + std::uint32_t(d);
    }
    return true;
  }

  bool skip(int depth) {
    if (depth >= kMaxDepth) return fail("nested too deeply");
    ws();
    if (p_ == end_) return fail("expected a value");
    switch (*p_) {
      case '{': {
        return object([&](std::string_view) {
          std::string_view ignored;
          return skip_value(ignored, depth + 1);
        });
      }
      case '[':
        return array([&] {
          std::string_view ignored;
          return skip_value(ignored, depth + 1);
        });
      case '"': {
        std::string_view s;
        std::string buf;
        return string(s, buf);
      }
      default: {
        const char* start = p_;
        while (p_ < end_ && (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '-' || *p_ == '+' || *p_ == '.')) ++p_;
        if (p_ == start) return fail("expected a value");
        return true;
      }
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

std::optional<json> parse_small(std::string_view span) {
  json v = json::parse(span.begin(), span.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------- byte-level alphabet

// The byte-level alphabet writes each byte as one printable character: the printable Latin-1
// bytes as themselves, the others as U+0100 onwards in byte order. This is its inverse, from
// code point to byte (-1: not a character of the alphabet).
struct ByteAlphabet {
  std::array<std::int16_t, 0x144> byte_of{};
  ByteAlphabet() {
    byte_of.fill(-1);
    int next = 0x100;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      byte_of[std::size_t(printable ? b : next++)] = std::int16_t(b);
    }
  }
  // The single byte a token's text stands for, when it stands for exactly one.
  int single_byte(std::string_view s) const {
    if (s.empty() || s.size() > 2) return -1;
    std::size_t end = 0;
    auto cp = core::decode_utf8(s, end);
    return cp && end == s.size() && *cp < byte_of.size() ? byte_of[*cp] : -1;
  }

  // What a merge with a neighbour needs to know of a token's text, from the bytes at its two
  // ends. Texts with characters outside the alphabet answer true to both (a neighbour could
  // be anything).
  //
  // Whether its first byte can start a character: not a continuation byte.
  bool may_start_char(std::string_view s) const {
    const int b = byte_at(s, 0);
    return b < 0 || (b & 0xC0) != 0x80;
  }
  // Whether its bytes can end where a character ends: they do not stop inside a multi-byte
  // character that starts within them.
  bool may_end_char(std::string_view s) const {
    int continuations = 0;
    for (std::size_t end = s.size(); end > 0 && continuations < 4;) {
      const std::size_t start = static_cast<unsigned char>(s[end - 1]) < 0x80 || end < 2 ? end - 1 : end - 2;
      const int b = byte_at(s, start);
      if (b < 0) return true;
      if ((b & 0xC0) != 0x80) return continuations >= (b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1);
      ++continuations;
      end = start;
    }
    return true;
  }

 private:
  // The byte of the alphabet's character at s[i] (one or two bytes of UTF-8), or -1.
  int byte_at(std::string_view s, std::size_t i) const {
    if (i >= s.size()) return -1;
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) return byte_of[c0];
    if ((c0 & 0xE0) != 0xC0 || i + 1 >= s.size()) return -1;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c1 & 0xC0) != 0x80) return -1;
    const std::size_t cp = std::size_t(c0 & 0x1F) << 6 | (c1 & 0x3F);
    return cp < byte_of.size() ? byte_of[cp] : -1;
  }
};

const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

// ---------------------------------------------------------------- vocabulary look-up while loading

// Token text (as written in the definition) to id, and id to text: a flat table over views of
// the definition itself, or of kept copies for the few texts with escapes. Lives only while
// loading. Loading does a quarter of a million look-ups in a table of megabytes, so callers
// prefetch the slot of a look-up some steps ahead.
class VocabIndex {
 public:
  // Ids from here on are refused: the id-to-text table would be out of all proportion.
  static constexpr TokenId kMaxId = 1u << 22;

  // The id-to-text table is mapped for every id allowed; only the pages of ids used are touched.
  VocabIndex() : by_id_(kMaxId) { reserve(0); }
  // Room for n texts; inserting more grows the table.
  void reserve(std::size_t n) {
    std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, n * 2));
    slots_ = ZeroedArray<Slot>(cap);
    mask_ = cap - 1;
    size_ = 0;
  }
  static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  void prefetch(std::size_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
  // Adds the id whose text set_text() gave. False when that text is there already.
  bool insert(TokenId id, std::size_t h) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    return put(id, h);
  }
  std::optional<TokenId> find(std::string_view text, std::size_t h) const {
    const auto tag = std::uint32_t(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id_plus_1 == 0) return std::nullopt;
      if (s.tag == tag && by_id_[s.id_plus_1 - 1] == text) return s.id_plus_1 - 1;
    }
  }
  std::optional<TokenId> find(std::string_view text) const { return find(text, hash(text)); }
  std::string_view keep(std::string text) { return kept_.emplace_back(std::move(text)); }

  // The id-to-text table (a text with a null data() is no entry). False when the id has a text.
  // Ids are below kMaxId.
  bool set_text(TokenId id, std::string_view text) {
    if (by_id_[id].data()) return false;
    by_id_[id] = text.data() ? text : std::string_view("", 0);
    ids_ = std::max<std::size_t>(ids_, id + 1);
    return true;
  }
  // Up to the largest id given.
  std::span<const std::string_view> texts() const { return {by_id_.data(), ids_}; }
  // Whether the token `id` is the text left + right.
  bool is(TokenId id, std::string_view left, std::string_view right) const {
    if (id >= ids_) return false;
    std::string_view t = by_id_[id];
    return t.size() == left.size() + right.size() && t.starts_with(left) && t.ends_with(right);
  }

 private:
  // Eight bytes a slot: the high half of the text's hash, to pass over most other texts without
  // reading them, and the id (plus one, so that zero is a free slot).
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t id_plus_1 = 0;
  };
  bool put(TokenId id, std::size_t h) {
    const std::string_view text = by_id_[id];
    const auto tag = std::uint32_t(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id_plus_1 == 0) {
        s = Slot{tag, id + 1};
        ++size_;
        return true;
      }
      if (s.tag == tag && by_id_[s.id_plus_1 - 1] == text) return false;
    }
  }
  void grow() {
    ZeroedArray<Slot> old = std::move(slots_);
    reserve(old.size());
    for (const Slot& s : old)
      if (s.id_plus_1) put(s.id_plus_1 - 1, hash(by_id_[s.id_plus_1 - 1]));
  }
  ZeroedArray<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::deque<std::string> kept_;
  ZeroedArray<std::string_view> by_id_;  // zero bytes: a null view
  std::size_t ids_ = 0;
};

// ---------------------------------------------------------------- checks of the small members

std::string shown(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool null_or_absent(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return !v || v->is_null();
}

bool false_or_absent(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return !v || v->is_null() || (v->is_boolean() && !v->get<bool>());
}

bool empty_text_or_absent(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return !v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty());
}

std::string figure_mismatch(std::string_view what, std::size_t got, std::size_t want) {
  return std::to_string(got) + " " + std::string(what) + " where " + std::to_string(want) + " were expected";
}

std::mutex& onig_mutex() {
  static std::mutex m;
  return m;
}

// Under onig_mutex.
void onig_setup() {
  static bool initialised = false;
  if (!initialised) {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    initialised = true;
  }
}

// Oniguruma's set-up and pattern compilation touch its global tables: one thread at a time.
std::expected<Regex, std::string> compile(const std::string& pattern) {
  std::lock_guard lock(onig_mutex());
  onig_setup();
  OnigRegex reg = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (r != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, r, &info);
    return std::unexpected("pattern " + shown(pattern) + " does not compile: " + reinterpret_cast<const char*>(msg));
  }
  return Regex(reg);
}

// The classes of every code point from Oniguruma's property tables, for the scanner.
std::shared_ptr<const CharClasses> read_classes();

}  // namespace

std::shared_ptr<const CharClasses> CharClasses::build() {
  // The tables are the same for every definition: read once a process.
  static const std::shared_ptr<const CharClasses> built = [] {
    std::lock_guard lock(onig_mutex());
    onig_setup();
    return read_classes();
  }();
  return built;
}

namespace {

std::shared_ptr<const CharClasses> read_classes() {
  constexpr std::size_t kCodes = 0x110000;
  OnigEncoding enc = ONIG_ENCODING_UTF8;
  std::vector<std::uint8_t> flat(kCodes, 0);
  auto mark = [&](OnigCtype ctype, std::uint8_t bit) {
    OnigCodePoint sb_out = 0;
    const OnigCodePoint* ranges = nullptr;
    if (ONIGENC_GET_CTYPE_CODE_RANGE(enc, ctype, &sb_out, &ranges) != 0 || !ranges) return false;
    for (OnigCodePoint i = 0; i < ranges[0]; ++i) {
      const OnigCodePoint lo = ranges[1 + 2 * i], hi = std::min<OnigCodePoint>(ranges[2 + 2 * i], kCodes - 1);
      for (OnigCodePoint c = lo; c <= hi; ++c) flat[c] |= bit;
    }
    // Below sb_out the encoding answers code by code.
    for (OnigCodePoint c = 0; c < std::min<OnigCodePoint>(sb_out, 0x80); ++c) {
      flat[c] &= std::uint8_t(~bit);
      if (ONIGENC_IS_CODE_CTYPE(enc, c, ctype)) flat[c] |= bit;
    }
    return true;
  };
  auto property = [&](const char* name, std::uint8_t bit) {
    auto* p = reinterpret_cast<OnigUChar*>(const_cast<char*>(name));
    const int ctype = ONIGENC_PROPERTY_NAME_TO_CTYPE(enc, p, p + std::strlen(name));
    return ctype >= 0 && mark(OnigCtype(ctype), bit);
  };
  if (!property("N", CharClasses::kN) || !property("L", CharClasses::kL) || !property("M", CharClasses::kM) ||
      !property("P", CharClasses::kP) || !property("S", CharClasses::kS) || !mark(ONIGENC_CTYPE_SPACE, CharClasses::kSpace))
    return nullptr;
  for (auto [lo, hi] : {std::pair<char32_t, char32_t>{0x4E00, 0x9FA5}, {0x3040, 0x309F}, {0x30A0, 0x30FF}})
    for (char32_t c = lo; c <= hi; ++c) flat[c] |= CharClasses::kCjk;
  flat['\r'] |= CharClasses::kCrLf;
  flat['\n'] |= CharClasses::kCrLf;
  // The scanner takes a digit's piece before the ideographs' one: a code point of both would
  // need the regexes.
  for (char32_t c = 0; c < kCodes; ++c)
    if ((flat[c] & CharClasses::kN) && (flat[c] & CharClasses::kCjk)) return nullptr;

  struct Access : CharClasses {
    void fill(const std::vector<std::uint8_t>& flat) {
      std::copy_n(flat.begin(), 128, ascii_.begin());
      stage1_.resize(kCodes >> 8);
      std::map<std::string_view, std::uint16_t> seen;
      std::vector<std::uint8_t> blocks;
      blocks.reserve(64 << 8);
      for (std::size_t b = 0; b < stage1_.size(); ++b) {
        std::string_view block(reinterpret_cast<const char*>(flat.data()) + (b << 8), 256);
        auto [it, fresh] = seen.emplace(block, std::uint16_t(blocks.size() >> 8));
        if (fresh) blocks.insert(blocks.end(), flat.begin() + std::ptrdiff_t(b << 8), flat.begin() + std::ptrdiff_t((b + 1) << 8));
        stage1_[b] = it->second;
      }
      blocks_ = std::move(blocks);
    }
  };
  auto out = std::make_shared<Access>();
  out->fill(flat);
  return out;
}

std::optional<std::string> check_normalizer(const json* n) {
  if (!n || n->is_null()) return std::nullopt;
  const json* type = member(*n, "type");
  const json* list = member(*n, "normalizers");
  if (type && *type == "Sequence" && list && list->is_array() && list->empty()) return std::nullopt;
  return "the normaliser is not empty: " + shown(*n);
}

struct Splits {
  std::vector<Regex> regexes;
  std::vector<std::string> patterns;
};

std::expected<Splits, std::string> read_pre_tokenizer(const json* pre) {
  if (!pre || !pre->is_object()) return std::unexpected("no pre-tokenizer");
  const json* type = member(*pre, "type");
  const json* steps = member(*pre, "pretokenizers");
  if (!type || *type != "Sequence" || !steps || !steps->is_array() || steps->empty())
    return std::unexpected("the pre-tokenizer is not a Sequence: " + shown(*pre).substr(0, 200));
  Splits splits;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const json& step = (*steps)[i];
    const json* t = member(step, "type");
    const bool last = i + 1 == steps->size();
    if (last) {
      const json* use_regex = member(step, "use_regex");
      if (!t || *t != "ByteLevel" || !use_regex || *use_regex != false || !false_or_absent(step, "add_prefix_space"))
        return std::unexpected("the last pre-tokenizer is not ByteLevel without its own regex: " + shown(step));
      break;
    }
    const json* pattern = member(step, "pattern");
    const json* regex = pattern ? member(*pattern, "Regex") : nullptr;
    const json* behavior = member(step, "behavior");
    if (!t || *t != "Split" || !regex || !regex->is_string() || !behavior || *behavior != "Isolated" ||
        !false_or_absent(step, "invert"))
      return std::unexpected("pre-tokenizer " + std::to_string(i) + " is not an isolating regex Split: " + shown(step));
    auto reg = compile(regex->get<std::string>());
    if (!reg) return std::unexpected(reg.error());
    splits.regexes.push_back(std::move(*reg));
    splits.patterns.push_back(regex->get<std::string>());
  }
  return splits;
}

std::expected<void, std::string> read_added(const json* list, AddedTokens& out, std::size_t& special, TokenId& max_id) {
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return std::unexpected("added_tokens is not a list");
  for (const json& t : *list) {
    const json* id = member(t, "id");
    const json* content = member(t, "content");
    if (!id || !id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX - 1 || !content ||
        !content->is_string() || content->get_ref<const std::string&>().empty())
      return std::unexpected("added token without id or content: " + shown(t));
    for (const char* flag : {"lstrip", "rstrip", "single_word"})
      if (!false_or_absent(t, flag)) return std::unexpected(std::string("added token with ") + flag + ": " + shown(t));
    const json* sp = member(t, "special");
    if (sp && sp->is_boolean() && sp->get<bool>()) ++special;
    const auto tid = TokenId(id->get<std::uint64_t>());
    max_id = std::max(max_id, tid);
    const std::string& text = content->get_ref<const std::string&>();
    if (!out.by_content.emplace(text, tid).second) return std::unexpected("added token given twice: " + shown(t));
  }
  out.prefix2.assign(65536 / 64, 0);
  for (const auto& [text, id] : out.by_content) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    out.first[b0] = true;
    if (text.size() == 1) {
      out.first1[b0] = true;
    } else {
      const unsigned key = unsigned(b0) << 8 | static_cast<unsigned char>(text[1]);
      out.prefix2[key / 64] |= std::uint64_t(1) << (key % 64);
    }
    if (std::find(out.lengths.begin(), out.lengths.end(), text.size()) == out.lengths.end()) out.lengths.push_back(text.size());
  }
  std::sort(out.lengths.rbegin(), out.lengths.rend());
  int firsts = 0;
  for (int b = 0; b < 256; ++b)
    if (out.first[std::size_t(b)]) {
      ++firsts;
      out.sole_first = b;
    }
  if (firsts != 1) out.sole_first = -1;
  return {};
}

// ---------------------------------------------------------------- the model member

struct ModelRead {
  json meta = json::object();  // every member but the vocabulary and the merges
  std::size_t vocab = 0;
  std::size_t merges = 0;
  TokenId max_id = 0;
  std::array<bool, 256> have_byte{};
  bool vocab_seen = false;
  bool merges_seen = false;
};

// How many look-ups ahead loading prefetches, and the ring that carries them.
constexpr std::size_t kAhead = 12;
constexpr std::size_t kRing = 16;

// The vocabulary fills the id-to-text table while it is scanned, then the index in id order.
bool read_vocab(Scanner& sc, VocabIndex& index, TokenizerImpl& impl, ModelRead& m) {
  const ByteAlphabet& alphabet = byte_alphabet();
  m.vocab_seen = true;
  bool ok = sc.object([&](std::string_view text) {
    std::uint64_t id = 0;
    if (!sc.unsigned_int(id)) return false;
    if (id >= VocabIndex::kMaxId) return sc.fail("token id " + std::to_string(id) + " out of range");
    if (!index.set_text(TokenId(id), sc.in_text(text) ? text : index.keep(std::string(text))))
      return sc.fail("token id " + std::to_string(id) + " given twice");
    m.max_id = std::max(m.max_id, TokenId(id));
    ++m.vocab;
    if (int b = alphabet.single_byte(text); b >= 0) {
      impl.byte_token[std::size_t(b)] = TokenId(id);
      m.have_byte[std::size_t(b)] = true;
    }
    return true;
  });
  if (!ok) return false;

  const std::span<const std::string_view> texts = index.texts();
  const std::size_t n = texts.size();
  auto hash_at = [&](std::size_t i) { return texts[i].data() ? VocabIndex::hash(texts[i]) : 0; };
  std::array<std::size_t, kRing> ring{};
  index.reserve(m.vocab);
  for (std::size_t i = 0; i < std::min(kAhead, n); ++i) ring[i % kRing] = hash_at(i);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      ring[(i + kAhead) % kRing] = hash_at(i + kAhead);
      index.prefetch(ring[(i + kAhead) % kRing]);
    }
    if (texts[i].data() && !index.insert(TokenId(i), ring[i % kRing]))
      return sc.fail("the vocabulary repeats " + shown(json(std::string(texts[i]))));
  }
  return true;
}

// Merges are "left right" texts (or ["left", "right"] pairs); both sides and their joined text
// must be tokens of the vocabulary. Each is resolved a few merges after it is scanned and
// tabled a few after that, so that the look-ups of both steps are prefetched; only those few
// are kept in between (the whole list would be megabytes of fresh memory).
bool read_merges(Scanner& sc, VocabIndex& index, TokenizerImpl& impl, ModelRead& m) {
  m.merges_seen = true;
  // The two texts side by side with one byte between them, as the string form writes them.
  struct MergeText {
    const char* p;
    std::uint32_t left_len, right_len;
    std::string_view left() const { return {p, left_len}; }
    std::string_view right() const { return {p + left_len + 1, right_len}; }
  };
  struct Resolved {
    TokenId left, right, merged;
    bool right_starts_char, left_ends_char;
  };
  const ByteAlphabet& alphabet = byte_alphabet();
  std::array<MergeText, kRing> texts{};         // scanned, waiting kAhead merges to be resolved
  std::array<std::size_t, 2 * kRing> hashes{};  // of their left and right texts
  std::array<Resolved, kRing> ready{};          // resolved, waiting kAhead merges for their slot
  // Every merge makes a token, so the vocabulary's size is the usual count; more grow the table.
  impl.merges.reserve(m.vocab);
  impl.first_ranks = ZeroedArray<std::array<std::uint32_t, 2>>(index.texts().size());

  auto table = [&](std::size_t i) {
    const Resolved& r = ready[i % kRing];
    impl.merges.insert(r.left, r.right, MergeTable::Merge{std::uint32_t(i), r.merged});
    // Ranks come in ascending order: the first seen is the lowest. Only merges whose other
    // side can stand next to a whole character count.
    std::uint32_t& as_left = impl.first_ranks[r.left][0];
    if (!as_left && r.right_starts_char) as_left = ~std::uint32_t(i);
    std::uint32_t& as_right = impl.first_ranks[r.right][1];
    if (!as_right && r.left_ends_char) as_right = ~std::uint32_t(i);
  };
  std::string joined;
  TokenId offset = 0;
  auto resolve = [&](std::size_t i) {
    const MergeText& mt = texts[i % kRing];
    const std::string_view left = mt.left(), right = mt.right();
    const auto rank = std::uint32_t(i);
    auto l = index.find(left, hashes[2 * (i % kRing)]);
    auto r = index.find(right, hashes[2 * (i % kRing) + 1]);
    // The joined token usually has the id of the merge's rank plus a fixed offset.
    std::optional<TokenId> j;
    if (TokenId guess = rank + offset; index.is(guess, left, right)) {
      j = guess;
    } else {
      joined.assign(left).append(right);
      j = index.find(joined);
      if (j) offset = *j - rank;
    }
    if (!l || !r || !j)
      return sc.fail("merge " + std::to_string(rank) + " names a token missing from the vocabulary: " +
                     shown(json(std::string(left) + " " + std::string(right))));
    ready[i % kRing] = Resolved{*l, *r, *j, alphabet.may_start_char(right), alphabet.may_end_char(left)};
    impl.merges.prefetch(*l, *r);
    if (i >= kAhead) table(i - kAhead);
    return true;
  };

  std::size_t n = 0;
  std::string buf, buf2;
  bool ok = sc.array([&] {
    std::string_view both;
    std::size_t split = 0;
    if (sc.at('[')) {
      std::string_view left, right;
      if (!sc.eat('[') || !sc.string(left, buf) || !sc.eat(',') || !sc.string(right, buf2) || !sc.eat(']')) return false;
      split = left.size();
      both = index.keep(std::string(left) + " " + std::string(right));
    } else {
      if (!sc.string(both, buf)) return false;
      if (!sc.in_text(both)) both = index.keep(std::string(both));
      split = both.find(' ');
      if (split == std::string_view::npos) return sc.fail("merge " + std::to_string(n) + " is not two tokens");
    }
    const std::size_t slot = n % kRing;
    texts[slot] = MergeText{both.data(), std::uint32_t(split), std::uint32_t(both.size() - split - 1)};
    hashes[2 * slot] = VocabIndex::hash(texts[slot].left());
    hashes[2 * slot + 1] = VocabIndex::hash(texts[slot].right());
    index.prefetch(hashes[2 * slot]);
    index.prefetch(hashes[2 * slot + 1]);
    if (n >= kAhead && !resolve(n - kAhead)) return false;
    ++n;
    return true;
  });
  if (!ok) return false;
  for (std::size_t i = n > kAhead ? n - kAhead : 0; i < n; ++i)
    if (!resolve(i)) return false;
  for (std::size_t i = n > kAhead ? n - kAhead : 0; i < n; ++i) table(i);
  m.merges = n;
  return true;
}

bool read_model(Scanner& sc, VocabIndex& index, TokenizerImpl& impl, ModelRead& m) {
  std::string_view merges_span;  // merges seen before the vocabulary, read after it
  bool ok = sc.object([&](std::string_view key) {
    if (key == "vocab") return read_vocab(sc, index, impl, m);
    if (key == "merges") {
      if (m.vocab_seen) return read_merges(sc, index, impl, m);
      return sc.skip_value(merges_span);
    }
    std::string name(key);
    std::string_view span;
    if (!sc.skip_value(span)) return false;
    auto v = parse_small(span);
    if (!v) return sc.fail("model member " + name + " is not JSON");
    m.meta[name] = std::move(*v);
    return true;
  });
  if (!ok) return false;
  if (!merges_span.empty() && m.vocab_seen) {
    Scanner inner(merges_span);
    if (!read_merges(inner, index, impl, m)) return sc.fail("in the merges: " + inner.error());
  }
  return true;
}

std::optional<std::string> check_model(const ModelRead& m) {
  const json& meta = m.meta;
  const json* type = member(meta, "type");
  if (!type || *type != "BPE") return "the model is not BPE: " + (type ? shown(*type) : std::string("no type"));
  if (!m.vocab_seen) return "the model has no vocabulary";
  if (!m.merges_seen) return "the model has no merges";
  if (!null_or_absent(meta, "unk_token")) return "the model has an unknown token: " + shown(meta["unk_token"]);
  if (!false_or_absent(meta, "byte_fallback")) return "the model falls back to bytes";
  if (!false_or_absent(meta, "fuse_unk")) return "the model fuses unknown tokens";
  if (!null_or_absent(meta, "dropout")) return "the model has dropout: " + shown(meta["dropout"]);
  if (!empty_text_or_absent(meta, "continuing_subword_prefix")) return "the model has a continuing-subword prefix";
  if (!empty_text_or_absent(meta, "end_of_word_suffix")) return "the model has an end-of-word suffix";
  if (!false_or_absent(meta, "ignore_merges")) return "the model ignores merges for whole words";
  for (std::size_t b = 0; b < 256; ++b)
    if (!m.have_byte[b]) return "the vocabulary has no token for byte " + std::to_string(b);
  return std::nullopt;
}

}  // namespace

std::expected<Tokenizer, std::string> load_tokenizer(std::string_view definition, std::optional<DefinitionFigures> expect) {
  try {
    if (definition.empty()) return std::unexpected("the definition is empty");
    // The scanner's Unicode classes take a while to read, once a process: the first load reads
    // them on a thread of their own beside the scan of the definition, which takes longer.
    std::future<std::shared_ptr<const CharClasses>> classes;
    static std::atomic<bool> classes_asked{false};
    if (!classes_asked.exchange(true)) {
      try {
        classes = std::async(std::launch::async, &CharClasses::build);
      } catch (const std::system_error&) {  // no thread: read when needed
      }
    }
    auto impl = std::make_unique<TokenizerImpl>();
    VocabIndex index;
    ModelRead model;
    json top = json::object();
    Scanner sc(definition);
    bool ok = sc.object([&](std::string_view key) {
      if (key == "model") return read_model(sc, index, *impl, model);
      std::string name(key);
      std::string_view span;
      if (!sc.skip_value(span)) return false;
      auto v = parse_small(span);
      if (!v) return sc.fail("member " + name + " is not JSON");
      top[name] = std::move(*v);
      return true;
    });
    if (ok && !sc.at_end()) ok = sc.fail("text after the definition");
    if (!ok) return std::unexpected("the definition is not readable: " + sc.error());
    if (auto bad = check_model(model)) return std::unexpected(*bad);
    if (auto bad = check_normalizer(member(top, "normalizer"))) return std::unexpected(*bad);
    auto splits = read_pre_tokenizer(member(top, "pre_tokenizer"));
    if (!splits) return std::unexpected(splits.error());
    impl->splits = std::move(splits->regexes);
    if (std::ranges::equal(splits->patterns, kScannedPatterns)) {
      impl->scanner = classes.valid() ? classes.get() : CharClasses::build();
      if (!impl->scanner) base::diag_log("WARN", "tokenizer: Unicode classes unavailable, splitting by regex");
    } else {
      base::diag_log("WARN", "tokenizer: the pre-tokenizer patterns are not the built-in ones, splitting by regex");
    }
    static std::atomic<std::uint32_t> serials{0};
    impl->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;

    std::size_t special = 0;
    TokenId added_max = 0;
    if (auto r = read_added(member(top, "added_tokens"), impl->added, special, added_max); !r)
      return std::unexpected(r.error());

    DefinitionFigures& f = impl->figures;
    f.bytes = definition.size();
    f.vocab = model.vocab;
    f.merges = model.merges;
    f.added = impl->added.by_content.size();
    f.special = special;
    f.max_id = std::max(model.max_id, added_max);
    if (expect) {
      if (f.vocab != expect->vocab) return std::unexpected(figure_mismatch("vocabulary entries", f.vocab, expect->vocab));
      if (f.merges != expect->merges) return std::unexpected(figure_mismatch("merges", f.merges, expect->merges));
      if (f.added != expect->added) return std::unexpected(figure_mismatch("added tokens", f.added, expect->added));
      if (f.special != expect->special) return std::unexpected(figure_mismatch("special tokens", f.special, expect->special));
      if (f.max_id != expect->max_id)
        return std::unexpected("largest id " + std::to_string(f.max_id) + " where " + std::to_string(expect->max_id) +
                               " was expected");
      if (f.bytes != expect->bytes) return std::unexpected(figure_mismatch("bytes", f.bytes, expect->bytes));
    }
    return Tokenizer(std::move(impl));
  } catch (const std::exception& e) {  // allocation failure: an error like any other
    return std::unexpected(std::string("the definition could not be built: ") + e.what());
  }
}

}  // namespace qyx::llm
