// Encoding with the built tokenizer (added tokens, the Split patterns on Oniguruma, byte-pair
// merges), the embedded definition and the process-wide instance.
#include "llm/tokenizer.hpp"

#include <algorithm>
#include <cstring>

#include "app/diag_log.hpp"
#include "common/core/strings.hpp"
#include "llm/tokenizer_impl.hpp"

// The definition linked into the program as read-only data (see CMakeLists.txt).
extern "C" {
extern const char qyx_tokenizer_json_begin[];
extern const char qyx_tokenizer_json_end[];
}

namespace qyx::llm {

namespace {

// Pieces up to this many bytes are merged in place on the stack, by scans that cost O(n^2) but
// little each; longer ones (runs of ideographs or blanks) through a heap of candidate pairs,
// O(n log n).
constexpr std::size_t kShortPiece = 128;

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

struct Candidate {
  std::uint32_t rank;
  std::uint32_t pos;
  TokenId left, right, merged;
};

// The working arrays of long pieces, kept per thread so that counting does not allocate; the
// rare huge piece gives its memory back when done.
struct LongScratch {
  // Arrays for pieces up to this many bytes stay for the next piece: under 1 MB a thread.
  static constexpr std::size_t kKeptLength = 16 * 1024;
  std::vector<TokenId> ids;
  std::vector<std::uint32_t> next, prev;
  std::vector<Candidate> heap;
  void release_if_large() {
    if (ids.capacity() <= kKeptLength && heap.capacity() <= 3 * kKeptLength) return;
    ids = {};
    next = {};
    prev = {};
    heap = {};
  }
};

LongScratch& long_scratch() {
  thread_local LongScratch s;
  return s;
}

template <class Sink>
class Encoder {
 public:
  Encoder(const TokenizerImpl& t, Sink& sink) : t_(t), sink_(sink), region_(thread_region()) {}

  // Added tokens first, leftmost and then longest; the text between them goes to the patterns.
  void text(std::string_view s) {
    const AddedTokens& added = t_.added;
    const char* p = s.data();
    const char* const end = p + s.size();
    if (added.by_content.empty()) return split(0, p, end);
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
        split(0, plain, p);
        sink_(&id, 1);
        p += len;
        plain = p;
      } else {
        ++p;
      }
    }
    split(0, plain, end);
  }

 private:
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
    if (n == 1) return sink_(&t_.byte_token[static_cast<unsigned char>(*b)], 1);
    if (n <= kShortPiece) return short_piece(b, n);
    long_piece(b, n);
  }

  // Merges the lowest-ranked adjacent pair (the leftmost of equals) until none is left. Each
  // pair's merge is looked up once and kept beside it, so a step costs a scan of small numbers.
  void short_piece(const char* b, std::size_t n) {
    TokenId ids[kShortPiece];
    MergeTable::Merge pair[kShortPiece];
    for (std::size_t i = 0; i < n; ++i) ids[i] = t_.byte_token[static_cast<unsigned char>(b[i])];
    for (std::size_t i = 0; i + 1 < n; ++i) pair[i] = t_.merges.find(ids[i], ids[i + 1]);
    std::size_t m = n;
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
    sink_(ids, m);
  }

  // The same order of merges for longer pieces: candidate pairs in a heap by (rank, position),
  // checked against the current symbols when taken, over a linked list of symbols.
  void long_piece(const char* b, std::size_t n) {
    constexpr std::uint32_t kNone = UINT32_MAX;
    auto later = [](const Candidate& x, const Candidate& y) { return x.rank != y.rank ? x.rank > y.rank : x.pos > y.pos; };
    LongScratch& s = long_scratch();
    s.ids.resize(n);
    s.next.resize(n);
    s.prev.resize(n);
    s.heap.clear();
    TokenId* ids = s.ids.data();
    std::uint32_t* next = s.next.data();
    std::uint32_t* prev = s.prev.data();
    for (std::size_t i = 0; i < n; ++i) {
      ids[i] = t_.byte_token[static_cast<unsigned char>(b[i])];
      next[i] = i + 1 < n ? std::uint32_t(i + 1) : kNone;
      prev[i] = i > 0 ? std::uint32_t(i - 1) : kNone;
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
      MergeTable::Merge m = t_.merges.find(ids[i], ids[i + 1]);
      if (m.rank != MergeTable::kNoRank) s.heap.push_back(Candidate{m.rank, std::uint32_t(i), ids[i], ids[i + 1], m.id});
    }
    std::make_heap(s.heap.begin(), s.heap.end(), later);
    auto offer = [&](std::uint32_t i, std::uint32_t j) {
      MergeTable::Merge m = t_.merges.find(ids[i], ids[j]);
      if (m.rank == MergeTable::kNoRank) return;
      s.heap.push_back(Candidate{m.rank, i, ids[i], ids[j], m.id});
      std::push_heap(s.heap.begin(), s.heap.end(), later);
    };
    while (!s.heap.empty()) {
      std::pop_heap(s.heap.begin(), s.heap.end(), later);
      const Candidate c = s.heap.back();
      s.heap.pop_back();
      const std::uint32_t i = c.pos;
      const std::uint32_t j = next[i];
      // Stale when either symbol has merged since: a merged symbol is a longer token, so its
      // id differs from the one recorded.
      if (ids[i] != c.left || j == kNone || ids[j] != c.right) continue;
      ids[i] = c.merged;
      ids[j] = kNone;
      next[i] = next[j];
      if (next[j] != kNone) prev[next[j]] = i;
      if (prev[i] != kNone) offer(prev[i], i);
      if (next[i] != kNone) offer(i, next[i]);
    }
    std::size_t m = 0;
    for (std::uint32_t i = 0; i != kNone; i = next[i]) ids[m++] = ids[i];
    sink_(ids, m);
    s.release_if_large();
  }

  const TokenizerImpl& t_;
  Sink& sink_;
  OnigRegion* region_;
};

template <class Sink>
void encode_into(const TokenizerImpl& t, std::string_view text, Sink& sink) {
  if (text.empty()) return;
  if (core::is_valid_utf8(text)) {
    Encoder<Sink>(t, sink).text(text);
  } else {
    const std::string clean = core::utf8_lossy(text);
    Encoder<Sink>(t, sink).text(clean);
  }
}

}  // namespace

// ---------------------------------------------------------------- Tokenizer

Tokenizer::Tokenizer(std::unique_ptr<const TokenizerImpl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::vector<TokenId> Tokenizer::encode(std::string_view text) const {
  std::vector<TokenId> out;
  out.reserve(text.size() / 3 + 1);
  Collector sink{out};
  encode_into(*impl_, text, sink);
  return out;
}

std::size_t Tokenizer::count(std::string_view text) const {
  Counter sink;
  encode_into(*impl_, text, sink);
  return sink.n;
}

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
    if (!built) app::diag_log("ERROR", "DeepSeek V4 tokenizer.json must load: " + built.error());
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

}  // namespace qyx::llm
