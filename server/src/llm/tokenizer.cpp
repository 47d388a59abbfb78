// Encoding with the built tokenizer (added tokens, the Split patterns by the built-in scanner or
// on Oniguruma, a word cache, byte-pair merges), the embedded definition and the process-wide
// instance.
#include "llm/tokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/diag_log.hpp"
#include "common/core/strings.hpp"
#include "llm/tokenizer_impl.hpp"

// The definition linked into the program as read-only data (see CMakeLists.txt).
extern "C" {
extern const char qyx_tokenizer_json_begin[];
extern const char qyx_tokenizer_json_end[];
}

namespace qyx::llm {

namespace {

// Pieces up to this many bytes are merged on the stack; longer ones (runs of ideographs or
// blanks) in arrays the thread keeps.
constexpr std::size_t kShortPiece = 128;
// Runs of up to this many symbols are merged by scans that cost O(n^2) but little each; longer
// ones through a heap of candidate pairs, O(n log n).
constexpr std::size_t kShortRun = 32;

// ---------------------------------------------------------------- encoding

struct Counter {
  std::size_t n = 0;
  void operator()(const TokenId*, std::size_t k) { n += k; }
};

struct Collector {
  std::vector<TokenId>& out;
  void operator()(const TokenId* p, std::size_t k) { out.insert(out.end(), p, p + k); }
};

// The match registers of one thread, reused by every encoding on it, so that counting allocates
// nothing once a thread has counted before.
struct ThreadRegion {
  OnigRegion region;
  ThreadRegion() { onig_region_init(&region); }
  ~ThreadRegion() { onig_region_free(&region, 0); }
  ThreadRegion(const ThreadRegion&) = delete;
  ThreadRegion& operator=(const ThreadRegion&) = delete;
};

OnigRegion* thread_region() {
  thread_local ThreadRegion r;
  return &r.region;
}

// The working arrays of long runs, kept per thread so that counting does not allocate; the
// rare huge piece gives its memory back when done.
struct LongScratch {
  // Arrays for pieces up to this many bytes stay for the next piece: under 1 MB a thread.
  static constexpr std::size_t kKeptLength = 16 * 1024;
  std::vector<TokenId> ids, merged;
  std::vector<std::uint32_t> next, prev, rank;
  std::vector<std::uint64_t> heap;
  void release_if_large() {
    if (ids.capacity() <= kKeptLength && heap.capacity() <= 3 * kKeptLength) return;
    ids = {};
    merged = {};
    next = {};
    prev = {};
    rank = {};
    heap = {};
  }
};

LongScratch& long_scratch() {
  thread_local LongScratch s;
  return s;
}

// Pre-token -> ids for words seen before: a slot a hash, a word that comes to an occupied slot
// takes it. Keyed by the tokenizer's serial too, since tests and tools build more than one. An
// encoding holds one table for its whole text (see WordCaches), so no lock is taken per word.
class WordCache {
 public:
  static constexpr std::size_t kMaxBytes = 50;  // a word of 24 Cyrillic letters after a blank
  static constexpr std::size_t kMaxIds = 16;
  struct Slot {
    std::uint64_t hash;
    std::uint32_t serial;  // 0: empty
    std::uint8_t len, ids_len;
    char bytes[kMaxBytes];
    TokenId ids[kMaxIds];
  };
  static_assert(sizeof(Slot) == 128);

  // The bytes at p may be read up to limit (the end of the text), so that the last few bytes
  // of a word are one load.
  static std::uint64_t hash(const char* p, std::size_t n, const char* limit) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = n * k;
    while (n >= 8) {
      h = (h ^ load(p)) * k;
      h ^= h >> 29;
      p += 8;
      n -= 8;
    }
    if (n) {
      h = (h ^ (load_tail(p, n, limit))) * k;
      h ^= h >> 29;
    }
    return h * k;
  }
  // Whether a slot's word (at least n bytes stored) is the n >= 1 bytes at b.
  static bool same(const char* word, const char* b, std::size_t n, const char* limit) {
    if (n < 8) return ((load(word) ^ load_tail(b, n, limit)) & low_bytes(n)) == 0;
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (load(word + i) != load(b + i)) return false;
    return load(word + n - 8) == load(b + n - 8);
  }
  static std::uint64_t load(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static std::uint64_t low_bytes(std::size_t n) { return ~std::uint64_t(0) >> (64 - 8 * n); }
  // The n < 8 bytes at p in the low bytes of a word, the others zero.
  static std::uint64_t load_tail(const char* p, std::size_t n, const char* limit) {
    if (limit - p >= 8) return load(p) & low_bytes(n);
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
  }
  Slot& slot(std::uint64_t h) { return slots_[h >> (64 - kBits)]; }

 private:
  static constexpr int kBits = 12;
  static constexpr std::size_t kSlots = std::size_t(1) << kBits;  // 512 KB
  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
};

// The process's word tables, lent to one encoding at a time. Not one a thread: a table each
// cost every concurrent turn 512 KB of fresh memory (64 streams: 64 MB) and started cold. At
// most one table a core is made; an encoding that finds every table lent merges its words
// without one. A burst of concurrent counts leaves a table a core behind: when it is over, the
// tables beyond a few go (trim), or a quiet process would keep some 8 MB it never uses again.
class WordCaches {
 public:
  class Lease {
   public:
    explicit Lease(WordCache* c) : cache_(c) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (cache_) pool().give_back(cache_);
    }
    WordCache* get() const { return cache_; }

   private:
    WordCache* cache_;
  };

  static WordCaches& pool() {
    static WordCaches* p = new WordCaches;  // never destroyed: encodings may run at exit
    return *p;
  }

  void trim(std::size_t keep) {
    std::vector<std::unique_ptr<WordCache>> gone;
    {
      std::lock_guard lk(mu_);
      // The idle ones longest unused go first: take() lends the last one given back.
      while (all_.size() > keep && !idle_.empty()) {
        WordCache* c = idle_.front();
        idle_.erase(idle_.begin());
        auto it = std::find_if(all_.begin(), all_.end(), [&](const auto& p) { return p.get() == c; });
        gone.push_back(std::move(*it));
        all_.erase(it);
      }
    }
  }

  WordCache* take() {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      WordCache* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    if (all_.size() >= limit_) return nullptr;
    all_.push_back(std::make_unique<WordCache>());
    return all_.back().get();
  }

 private:
  WordCaches() : limit_(std::max(2u, std::thread::hardware_concurrency())) { idle_.reserve(limit_); }
  void give_back(WordCache* c) {
    std::lock_guard lk(mu_);
    idle_.push_back(c);
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::vector<std::unique_ptr<WordCache>> all_;
  std::vector<WordCache*> idle_;
};

// The text with its bad sequences repaired, in a buffer the thread keeps.
std::string_view repaired(std::string_view text) {
  thread_local std::string buf;
  buf = core::utf8_lossy(text);
  return buf;
}

template <class Sink>
class Encoder {
 public:
  using Each = std::function<void(std::string_view)>;
  // A text shorter than this merges its few words without a table: a streamed piece counted
  // as it arrives would otherwise hold a table of 512 KB for a word or two, and 64 streams at
  // once keep a table a core in use.
  static constexpr std::size_t kTableFrom = 512;

  Encoder(const TokenizerImpl& t, Sink& sink, bool scan, std::size_t length, const Each* each = nullptr)
      : t_(t), sink_(sink), region_(thread_region()), classes_(scan ? t.scanner.get() : nullptr), each_(each),
        lease_(classes_ && !each && length >= kTableFrom ? WordCaches::pool().take() : nullptr),
        cache_(lease_.get()) {}

  // Added tokens first, leftmost and then longest; the text between them goes to the patterns.
  void text(std::string_view s) {
    const AddedTokens& added = t_.added;
    const char* p = s.data();
    const char* const end = p + s.size();
    end_ = end;
    if (added.by_content.empty()) return pretokens(p, end);
    const char* plain = p;  // where the text not yet encoded starts
    while (p < end) {
      if (added.sole_first >= 0) {
        p = static_cast<const char*>(std::memchr(p, added.sole_first, std::size_t(end - p)));
        if (!p) break;
      } else if (!added.first[static_cast<unsigned char>(*p)]) {
        ++p;
        continue;
      }
      if (auto [id, len] = added_at(p, end); len) {
        pretokens(plain, p);
        if (each_) (*each_)(std::string_view(p, len));
        else sink_(&id, 1);
        p += len;
        plain = p;
      } else {
        ++p;
      }
    }
    pretokens(plain, end);
  }

 private:
  void pretokens(const char* b, const char* e) {
    if (classes_) scan_digits_and_kana(b, e);
    else split(0, b, e);
  }

  // ------------------------------------------------------------ the built-in scanner
  //
  // The three Split patterns, matched as Oniguruma matches them (leftmost match, then the
  // first alternative that matches, each quantifier greedy), each pattern on the pieces of the
  // one before as strings of their own.

  struct Char {
    std::uint8_t cls;
    std::uint8_t len;
  };
  // The text was checked (or repaired) as well-formed UTF-8 before: the lead byte tells the
  // length, and the bytes need no further checks.
  [[gnu::always_inline]] Char at(const char* p, const char*) const {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) return {classes_->ascii(b), 1};
    auto cont = [p](int i) { return char32_t(static_cast<unsigned char>(p[i]) & 0x3F); };
    if (b < 0xE0) return {classes_->of(char32_t(b & 0x1F) << 6 | cont(1)), 2};
    if (b < 0xF0) return {classes_->of(char32_t(b & 0x0F) << 12 | cont(1) << 6 | cont(2)), 3};
    return {classes_->of(char32_t(b & 0x07) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3)), 4};
  }

  // \p{N}{1,3}, then [ideographs and kana]+ within each piece: the pieces of both are cut
  // wherever a digit run starts, ends or has taken three, and wherever the ideographs start
  // or end.
  void scan_digits_and_kana(const char* b, const char* e) {
    enum Kind { kOther, kDigit, kKana };
    const char* start = b;
    Kind kind = kOther;
    int digits = 0;
    for (const char* p = b; p < e;) {
      // Inside a run of other characters, eight ASCII bytes without a digit at a time.
      if (kind == kOther) {
        while (e - p >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p, 8);
          if (w & kHighBits || has_digit(w)) break;
          p += 8;
        }
        if (p == e) break;
      }
      const Char c = at(p, e);
      const Kind k = c.cls & CharClasses::kN ? kDigit : c.cls & CharClasses::kCjk ? kKana : kOther;
      if (p != start && (k != kind || (k == kDigit && digits == 3))) {
        scan_words(start, p);
        start = p;
        digits = 0;
      }
      kind = k;
      digits += k == kDigit;
      p += c.len;
    }
    if (start != e) scan_words(start, e);
  }

  static constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  // Whether one of eight ASCII bytes is a digit ('0' to '9').
  static bool has_digit(std::uint64_t w) {
    constexpr std::uint64_t k = 0x0101010101010101ull;
    const std::uint64_t low = w & (k * 0x7F);
    return ((k * (0x7F + '9' + 1) - low) & ~w & (low + k * (0x7F - ('0' - 1))) & kHighBits) != 0;
  }
  static bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool ascii_punct(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
  }

  // The end of the run of characters with one of `mask` from p.
  const char* run(const char* p, const char* e, std::uint8_t mask) const {
    while (p < e) {
      const Char c = at(p, e);
      if (!(c.cls & mask)) break;
      p += c.len;
    }
    return p;
  }
  // [\p{P}\p{S}]+[\r\n]* from p, whose first character is punctuation or a symbol.
  const char* punct_then_newlines(const char* p, const char* e) const {
    p = run(p, e, CharClasses::kP | CharClasses::kS);
    while (p < e && (*p == '\r' || *p == '\n')) ++p;
    return p;
  }

  // The last pattern: the match that starts at p, or null.
  const char* word_at(const char* p, const char* e, Char c) const {
    constexpr std::uint8_t kLetterMark = CharClasses::kL | CharClasses::kM;
    constexpr std::uint8_t kPunctSym = CharClasses::kP | CharClasses::kS;
    const char* q = p + c.len;
    // [ASCII punctuation][A-Za-z]+
    if (c.len == 1 && ascii_punct(*p) && q < e && ascii_letter(*q)) {
      while (q < e && ascii_letter(*q)) ++q;
      return q;
    }
    // [^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+
    if (c.cls & kLetterMark) return run(q, e, kLetterMark);
    if (!(c.cls & (CharClasses::kCrLf | CharClasses::kL | kPunctSym)) && q < e) {
      const Char d = at(q, e);
      if (d.cls & kLetterMark) return run(q + d.len, e, kLetterMark);
    }
    // ' '?[\p{P}\p{S}]+[\r\n]*
    if (c.cls & kPunctSym) return punct_then_newlines(q, e);
    if (*p == ' ' && q < e && (at(q, e).cls & kPunctSym)) return punct_then_newlines(q, e);
    if (!(c.cls & CharClasses::kSpace)) return nullptr;
    // \s*[\r\n]+ (to the last line break of the blank run), \s+(?!\S), \s+
    const char* last_break = nullptr;
    const char* last_start = p;
    std::size_t blanks = 0;
    const char* r = p;
    while (r < e) {
      const Char d = r == p ? c : at(r, e);
      if (!(d.cls & CharClasses::kSpace)) break;
      last_start = r;
      r += d.len;
      ++blanks;
      if (d.cls & CharClasses::kCrLf) last_break = r;
    }
    if (last_break) return last_break;
    if (r == e || blanks == 1) return r;
    return last_start;
  }

  void scan_words(const char* b, const char* e) {
    const char* done = b;
    for (const char* p = b; p < e;) {
      const Char c = at(p, e);
      const char* m = word_at(p, e, c);
      if (!m) {
        p += c.len;
        continue;
      }
      if (done != p) piece(done, p);
      piece(p, m);
      done = p = m;
    }
    if (done != e) piece(done, e);
  }

  // ------------------------------------------------------------ the regexes

  std::pair<TokenId, std::size_t> added_at(const char* p, const char* end) const {
    const AddedTokens& added = t_.added;
    const auto b0 = static_cast<unsigned char>(p[0]);
    const std::size_t left = std::size_t(end - p);
    bool two = false;
    if (left >= 2) {
      const unsigned key = unsigned(b0) << 8 | static_cast<unsigned char>(p[1]);
      two = (added.prefix2[key / 64] >> (key % 64)) & 1;
    }
    if (!two && !added.first1[b0]) return {0, 0};
    for (std::size_t len : added.lengths) {
      if (len > left || (len >= 2 && !two)) continue;
      if (auto it = added.by_content.find(std::string_view(p, len)); it != added.by_content.end()) return {it->second, len};
    }
    return {0, 0};
  }

  // Each pattern in turn splits every piece of the one before into its matches and the text
  // between them; the last pattern's pieces are merged.
  void split(std::size_t level, const char* b, const char* e) {
    if (b == e) return;
    if (level == t_.splits.size()) return piece(b, e);
    OnigRegex reg = t_.splits[level].get();
    const auto* str = reinterpret_cast<const OnigUChar*>(b);
    const auto* stop = reinterpret_cast<const OnigUChar*>(e);
    const OnigUChar* at = str;
    const char* done = b;  // end of the last piece handed on
    while (at < stop) {
      // Each piece is searched as a string of its own: a look-ahead stops at the piece's end.
      int r = onig_search(reg, str, stop, at, stop, region_, ONIG_OPTION_NONE);
      if (r < 0) break;  // no further match (or a search error): the rest is one piece
      const char* ms = b + region_->beg[0];
      const char* me = b + region_->end[0];
      if (me == ms) {  // an empty match makes no piece
        if (ms == e) break;
        std::size_t next = 0;
        core::decode_utf8(std::string_view(ms, std::size_t(e - ms)), next);
        at = reinterpret_cast<const OnigUChar*>(ms + next);
        continue;
      }
      split(level + 1, done, ms);
      split(level + 1, ms, me);
      done = me;
      at = reinterpret_cast<const OnigUChar*>(me);
    }
    split(level + 1, done, e);
  }

  void piece(const char* b, const char* e) {
    const std::size_t n = std::size_t(e - b);
    if (each_) return (*each_)(std::string_view(b, n));
    if (n == 1) return sink_(&t_.byte_token[static_cast<unsigned char>(*b)], 1);
    if (n > kShortPiece) return long_piece(b, n);
    if (!cache_ || n > WordCache::kMaxBytes) {
      TokenId ids[kShortPiece];
      return sink_(ids, merge(ids, symbols(b, n, ids)));
    }
    const std::uint64_t h = WordCache::hash(b, n, end_);
    WordCache::Slot& slot = cache_->slot(h);
    if (slot.hash == h && slot.serial == t_.serial && slot.len == n && WordCache::same(slot.bytes, b, n, end_))
      return sink_(slot.ids, slot.ids_len);
    TokenId ids[kShortPiece];
    const std::size_t m = merge(ids, symbols(b, n, ids));
    if (m <= WordCache::kMaxIds) {
      slot.hash = h;
      slot.serial = t_.serial;
      slot.len = std::uint8_t(n);
      slot.ids_len = std::uint8_t(m);
      std::memcpy(slot.bytes, b, n);
      std::copy_n(ids, m, slot.ids);
    }
    sink_(ids, m);
  }

  void long_piece(const char* b, std::size_t n) {
    LongScratch& s = long_scratch();
    s.ids.resize(n);
    TokenId* ids = s.ids.data();
    sink_(ids, merge(ids, symbols(b, n, ids)));
    s.release_if_large();
  }

  // ------------------------------------------------------------ merges

  static constexpr TokenId kNoToken = UINT32_MAX;

  // The symbols the merges of a piece start from, into ids (room for a symbol a byte): when
  // the scanner splits, the token of each sealed character (TokenizerImpl::sealed) and the
  // bytes of the others, which gives the same merges in fewer steps; else its bytes.
  std::size_t symbols(const char* b, std::size_t n, TokenId* ids) const {
    const auto* p = reinterpret_cast<const unsigned char*>(b);
    if (!classes_) {
      for (std::size_t i = 0; i < n; ++i) ids[i] = t_.byte_token[p[i]];
      return n;
    }
    std::size_t m = 0;
    for (std::size_t i = 0; i < n;) {
      const unsigned c = p[i];
      if (c < 0x80) {
        ids[m++] = t_.byte_token[c];
        ++i;
        continue;
      }
      const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (const TokenId id = char_token(p + i, len); id != kNoToken) {
        ids[m++] = id;
      } else {
        for (std::size_t k = 0; k < len; ++k) ids[m++] = t_.byte_token[p[i + k]];
      }
      i += len;
    }
    return m;
  }

  // The token of a sealed character (its len bytes at p, well-formed), or kNoToken.
  TokenId char_token(const unsigned char* p, std::size_t len) const {
    char32_t cp = len == 2 ? char32_t(p[0] & 0x1F) : len == 3 ? char32_t(p[0] & 0x0F) : char32_t(p[0] & 0x07);
    for (std::size_t i = 1; i < len; ++i) cp = cp << 6 | char32_t(p[i] & 0x3F);
    std::uint32_t v = t_.sealed.get(cp);
    if (v == SealedChars::kUnknown) {
      v = seal(p, len);
      t_.sealed.set(cp, v);
    }
    return v == SealedChars::kNotSealed ? kNoToken : v - 2;
  }

  // Whether the character of the len bytes at p is sealed: its own merges, recording the edge
  // tokens of every state on the way, then no merge from outside may rank at or below the
  // highest of them on any of those edges.
  std::uint32_t seal(const unsigned char* p, std::size_t len) const {
    TokenId ids[4], firsts[4], lasts[4];
    for (std::size_t i = 0; i < len; ++i) ids[i] = t_.byte_token[p[i]];
    std::size_t m = len, states = 0;
    std::uint32_t top = 0;
    while (m > 1) {
      MergeTable::Merge best{MergeTable::kNoRank, 0};
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < m; ++i)
        if (MergeTable::Merge mg = t_.merges.find(ids[i], ids[i + 1]); mg.rank < best.rank) {
          best = mg;
          at = i;
        }
      if (best.rank == MergeTable::kNoRank) return SealedChars::kNotSealed;  // no single token
      firsts[states] = ids[0];
      lasts[states] = ids[m - 1];
      ++states;
      top = std::max(top, best.rank);
      ids[at] = best.id;
      for (std::size_t i = at + 1; i + 1 < m; ++i) ids[i] = ids[i + 1];
      --m;
    }
    firsts[states] = lasts[states] = ids[0];
    ++states;
    for (std::size_t s = 0; s < states; ++s)
      if (t_.first_rank_as_right(firsts[s]) <= top || t_.first_rank_as_left(lasts[s]) <= top)
        return SealedChars::kNotSealed;
    return ids[0] + 2;
  }

  // Merges the m symbols in ids in place, lowest-ranked adjacent pair first (the leftmost of
  // equals), until none is left; the number of tokens left.
  std::size_t merge(TokenId* ids, std::size_t m) const { return m <= kShortRun ? merge_short(ids, m) : merge_long(ids, m); }

  // Each pair's merge is looked up once and kept beside it, so a step costs a scan of small
  // numbers: O(m^2), but little each.
  std::size_t merge_short(TokenId* ids, std::size_t m) const {
    MergeTable::Merge pair[kShortRun];
    for (std::size_t i = 0; i + 1 < m; ++i) pair[i] = t_.merges.find(ids[i], ids[i + 1]);
    while (m > 1) {
      std::size_t best = 0;
      std::uint32_t rank = pair[0].rank;
      for (std::size_t i = 1; i + 1 < m; ++i)
        if (pair[i].rank < rank) {
          rank = pair[i].rank;
          best = i;
        }
      if (rank == MergeTable::kNoRank) break;
      ids[best] = pair[best].id;
      for (std::size_t i = best + 1; i + 1 < m; ++i) {
        ids[i] = ids[i + 1];
        pair[i - 1] = pair[i];
      }
      --m;
      if (best > 0) pair[best - 1] = t_.merges.find(ids[best - 1], ids[best]);
      if (best + 1 < m) pair[best] = t_.merges.find(ids[best], ids[best + 1]);
    }
    return m;
  }

  // The same order for longer runs, O(m log m): a heap of (rank, position) over a linked list
  // of symbols, each position keeping the rank and result of the pair it starts. An entry
  // whose rank is no longer its position's is stale (a rank names one pair).
  std::size_t merge_long(TokenId* ids, std::size_t m) const {
    constexpr std::uint32_t kNone = UINT32_MAX;
    LongScratch& s = long_scratch();
    s.next.resize(m);
    s.prev.resize(m);
    s.rank.resize(m);
    s.merged.resize(m);
    s.heap.clear();
    std::uint32_t* next = s.next.data();
    std::uint32_t* prev = s.prev.data();
    std::uint32_t* rank = s.rank.data();
    TokenId* merged = s.merged.data();
    auto look = [&](std::uint32_t i, std::uint32_t j) {
      const MergeTable::Merge mg = t_.merges.find(ids[i], ids[j]);
      rank[i] = mg.rank;
      merged[i] = mg.id;
      return mg.rank;
    };
    for (std::size_t i = 0; i < m; ++i) {
      next[i] = i + 1 < m ? std::uint32_t(i + 1) : kNone;
      prev[i] = i > 0 ? std::uint32_t(i - 1) : kNone;
    }
    rank[m - 1] = MergeTable::kNoRank;
    for (std::uint32_t i = 0; i + 1 < m; ++i)
      if (const std::uint32_t r = look(i, i + 1); r != MergeTable::kNoRank) s.heap.push_back(std::uint64_t(r) << 32 | i);
    std::make_heap(s.heap.begin(), s.heap.end(), std::greater<>());
    auto offer = [&](std::uint32_t i) {
      if (const std::uint32_t r = look(i, next[i]); r != MergeTable::kNoRank) {
        s.heap.push_back(std::uint64_t(r) << 32 | i);
        std::push_heap(s.heap.begin(), s.heap.end(), std::greater<>());
      }
    };
    while (!s.heap.empty()) {
      std::pop_heap(s.heap.begin(), s.heap.end(), std::greater<>());
      const std::uint64_t top = s.heap.back();
      s.heap.pop_back();
      const auto i = std::uint32_t(top);
      if (rank[i] != std::uint32_t(top >> 32)) continue;
      const std::uint32_t j = next[i];
      ids[i] = merged[i];
      rank[j] = MergeTable::kNoRank;
      next[i] = next[j];
      if (next[j] != kNone) prev[next[j]] = i;
      if (prev[i] != kNone) offer(prev[i]);
      if (next[i] != kNone) offer(i);
      else rank[i] = MergeTable::kNoRank;
    }
    std::size_t k = 0;
    for (std::uint32_t i = 0; i != kNone; i = next[i]) ids[k++] = ids[i];
    return k;
  }

  const TokenizerImpl& t_;
  Sink& sink_;
  OnigRegion* region_;
  const CharClasses* classes_;  // null: the regexes split
  const Each* each_;            // set: pieces go there instead of to the merges
  WordCaches::Lease lease_;
  WordCache* cache_;  // null: none was free, or pieces are not merged
  const char* end_ = nullptr;  // of the text: bytes up to here may be read past a piece's end
};

template <class Sink>
void encode_into(const TokenizerImpl& t, std::string_view text, Sink& sink, Tokenizer::Splitter how,
                 const std::function<void(std::string_view)>* each = nullptr) {
  if (text.empty()) return;
  const bool scan = how == Tokenizer::Splitter::best && t.scanner;
  if (!core::is_valid_utf8(text)) text = repaired(text);
  Encoder<Sink>(t, sink, scan, text.size(), each).text(text);
}

}  // namespace

// ---------------------------------------------------------------- Tokenizer

Tokenizer::Tokenizer(std::unique_ptr<const TokenizerImpl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::vector<TokenId> Tokenizer::encode(std::string_view text, Splitter how) const {
  std::vector<TokenId> out;
  out.reserve(text.size() / 3 + 1);
  Collector sink{out};
  encode_into(*impl_, text, sink, how);
  return out;
}

std::size_t Tokenizer::count(std::string_view text, Splitter how) const {
  Counter sink;
  encode_into(*impl_, text, sink, how);
  return sink.n;
}

void Tokenizer::pre_tokens(std::string_view text, Splitter how, const std::function<void(std::string_view)>& each) const {
  Counter unused;
  encode_into(*impl_, text, unused, how, &each);
}

bool Tokenizer::scans() const { return impl_->scanner != nullptr; }

const DefinitionFigures& Tokenizer::figures() const { return impl_->figures; }

// ---------------------------------------------------------------- the embedded instance

std::string_view embedded_definition() {
  return std::string_view(qyx_tokenizer_json_begin, std::size_t(qyx_tokenizer_json_end - qyx_tokenizer_json_begin));
}

std::size_t estimate_tokens(std::string_view text) {
  std::size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return (chars + 3) / 4;
}

LazyTokenizer::LazyTokenizer(Build build) : build_(std::move(build)) {}

const LazyTokenizer::Built& LazyTokenizer::get() const {
  if (const Built* built = ready_.load(std::memory_order_acquire)) return *built;
  return build_once();
}

const LazyTokenizer::Built& LazyTokenizer::build_once() const {
  std::call_once(once_, [this] {
    Built built = std::unexpected(std::string("no definition"));
    try {
      if (build_) built = build_();
    } catch (const std::exception& e) {
      built = std::unexpected(std::string(e.what()));
    }
    if (!built) base::diag_log("ERROR", "DeepSeek V4 tokenizer.json must load: " + built.error());
    slot_.emplace(std::move(built));
    ready_.store(&*slot_, std::memory_order_release);
  });
  return *slot_;
}

std::size_t LazyTokenizer::count(std::string_view text) const {
  const Built& built = get();
  return built ? built->count(text) : estimate_tokens(text);
}

namespace {
const LazyTokenizer& embedded_slot() {
  static const LazyTokenizer slot([] { return load_tokenizer(embedded_definition()); });
  return slot;
}
}  // namespace

const std::expected<Tokenizer, std::string>& embedded_tokenizer() { return embedded_slot().get(); }

std::size_t count_tokens(std::string_view text) { return embedded_slot().count(text); }

void release_word_tables(std::size_t keep) { WordCaches::pool().trim(keep); }

}  // namespace qyx::llm
