// The tokenizer's built form, shared by its loader (tokenizer_load.cpp) and its encoder
// (tokenizer.cpp). Nothing outside those two files includes this header.
#pragma once
#include <oniguruma.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "llm/tokenizer.hpp"

namespace qyx::llm {

// A fixed number of trivially copyable T, all bytes zero, for the loader's big tables
// (megabytes, filled once): big blocks come straight from the system, whose fresh pages are
// zero, so nothing is written before use and pages never touched cost nothing; those meant to
// be filled throughout are asked for in huge pages, so that filling them takes a few page
// faults instead of thousands.
template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  enum class Pages { small, huge };
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t n, Pages pages = Pages::huge) : n_(n) {
    const std::size_t bytes = std::max<std::size_t>(1, n * sizeof(T));
    if (bytes < kMapped) {
      p_ = std::calloc(bytes, 1);
      if (!p_) throw std::bad_alloc();
      return;
    }
    // Mapped with a huge page's slack, then trimmed to a huge-page boundary.
    const std::size_t align = pages == Pages::huge ? kHuge : 1;
    mapped_ = (bytes + kHuge - 1) / kHuge * kHuge;
    const std::size_t asked = mapped_ + (align > 1 ? kHuge : 0);
    void* m = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<char*>(m);
    char* start = base;
    if (align > 1) {
      start = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) / kHuge * kHuge);
      if (start > base) ::munmap(base, std::size_t(start - base));
      if (char* end = start + mapped_; end < base + asked) ::munmap(end, std::size_t(base + asked - end));
      ::madvise(start, mapped_, MADV_HUGEPAGE);  // a hint: without huge pages the block works as well
    }
    p_ = start;
  }
  ZeroedArray(ZeroedArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), mapped_(std::exchange(o.mapped_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
      mapped_ = std::exchange(o.mapped_, 0);
    }
    return *this;
  }
  ~ZeroedArray() { release(); }

  std::size_t size() const { return n_; }
  T* data() { return static_cast<T*>(p_); }
  const T* data() const { return static_cast<const T*>(p_); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + n_; }

 private:
  static constexpr std::size_t kHuge = std::size_t(2) << 20;
  static constexpr std::size_t kMapped = kHuge / 2;
  void release() {
    if (!p_) return;
    if (mapped_) ::munmap(p_, mapped_);
    else std::free(p_);
    p_ = nullptr;
  }
  void* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t mapped_ = 0;  // the bytes mapped; 0 when from calloc
};

// The byte-pair merges as one open-addressing table keyed by the pair of ids: the hot lookup of
// encoding, one multiplication and usually one cache line.
class MergeTable {
 public:
  struct Merge {
    std::uint32_t rank;  // the merge's place in the definition: lower merges first
    TokenId id;          // the token the pair becomes
  };
  static constexpr std::uint32_t kNoRank = UINT32_MAX;

  MergeTable() { reserve(0); }
  void reserve(std::size_t merges);
  // A pair given twice keeps the later merge.
  void insert(TokenId left, TokenId right, Merge m);
  Merge find(TokenId left, TokenId right) const {
    const std::uint64_t key = pack(left, right);
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == ~key) return s.merge;
      if (s.key == kEmpty) return {kNoRank, 0};
    }
  }
  std::size_t size() const { return size_; }
  void prefetch(TokenId left, TokenId right) const { __builtin_prefetch(&slots_[slot_of(pack(left, right))]); }

 private:
  // A key is kept inverted, so that a table of zero bytes is empty: token ids are far below
  // 2^32 (the loader refuses larger ones), so no pair inverts to zero.
  static constexpr std::uint64_t kEmpty = 0;
  struct Slot {
    std::uint64_t key;
    Merge merge;
  };
  static std::uint64_t pack(TokenId l, TokenId r) { return (std::uint64_t(l) << 32) | r; }
  std::size_t slot_of(std::uint64_t key) const { return std::size_t((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  ZeroedArray<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
};

// Added tokens, matched in the raw text before anything else. Every one starts with a two-byte
// prefix marked in `prefix2` (a single-byte token with `first1`), so ordinary text is passed
// over with one table look-up a byte.
struct AddedTokens {
  std::map<std::string, TokenId, std::less<>> by_content;
  std::vector<std::size_t> lengths;         // the distinct content lengths, longest first
  std::vector<std::uint64_t> prefix2;       // bit (b0 << 8 | b1) set: some token starts with b0 b1
  std::array<bool, 256> first1{};           // some one-byte token is this byte
  std::array<bool, 256> first{};            // some token starts with this byte
  int sole_first = -1;  // the one byte every token starts with, when there is one (memchr finds it)
};

struct RegexDeleter {
  void operator()(OnigRegex r) const { onig_free(r); }
};
using Regex = std::unique_ptr<std::remove_pointer_t<OnigRegex>, RegexDeleter>;

// The Unicode classes the built-in scanner of the definition's Split patterns reads, one byte of
// flags a code point in two stages (blocks of 256 code points, equal blocks shared). Built from
// Oniguruma's own property tables, so that the scanner sees exactly the classes the patterns
// name.
class CharClasses {
 public:
  enum : std::uint8_t {
    kN = 1,       // \p{N}
    kL = 2,       // \p{L}
    kM = 4,       // \p{M}
    kP = 8,       // \p{P}
    kS = 16,      // \p{S}
    kSpace = 32,  // \s
    kCjk = 64,    // the ideographs and kana of the second pattern
    kCrLf = 128,  // \r or \n
  };
  // Empty when Oniguruma's tables could not be read (the regex path is used then).
  static std::shared_ptr<const CharClasses> build();
  std::uint8_t of(char32_t cp) const { return blocks_[std::size_t(stage1_[cp >> 8]) << 8 | (cp & 0xFF)]; }
  std::uint8_t ascii(unsigned char b) const { return ascii_[b]; }

 protected:
  std::array<std::uint8_t, 128> ascii_{};
  std::vector<std::uint16_t> stage1_;
  std::vector<std::uint8_t> blocks_;
};

// What each character of a piece starts the merges from (see TokenizerImpl::sealed).
class SealedChars {
 public:
  static constexpr TokenId kUnknown = 0, kNotSealed = 1;  // else the character's token + 2
  // Only the pages of code points met are ever touched.
  SealedChars() : codes_(0x110000, ZeroedArray<std::uint32_t>::Pages::small) {}
  std::uint32_t get(char32_t cp) const { return std::atomic_ref(codes_[cp]).load(std::memory_order_relaxed); }
  // Every thread that computes a code point's value computes the same one, so a race between
  // two stores is harmless.
  void set(char32_t cp, std::uint32_t v) const { std::atomic_ref(codes_[cp]).store(v, std::memory_order_relaxed); }

 private:
  mutable ZeroedArray<std::uint32_t> codes_;
};

struct TokenizerImpl {
  DefinitionFigures figures;
  std::uint32_t serial = 0;  // distinct for every tokenizer built in the process (keys the word caches)
  std::array<TokenId, 256> byte_token{};  // the token of each single byte
  MergeTable merges;
  AddedTokens added;
  std::vector<Regex> splits;  // applied in order; each keeps its matches as pieces of their own
  // Set when the Split patterns are exactly those the built-in scanner implements: it then
  // splits in place of the regexes (which stay as the reference).
  std::shared_ptr<const CharClasses> scanner;
  // By token id, [0] the lowest rank of a merge with the token on its left and a right side
  // that can start a character, [1] of one with the token on its right and a left side that
  // can end a character: the merges a whole character's neighbours could make with it. Kept
  // inverted (~rank), so that zero is none (kNoRank); one block for both, in one huge page.
  ZeroedArray<std::array<std::uint32_t, 2>> first_ranks;
  std::uint32_t first_rank_as_left(TokenId t) const { return ~first_ranks[t][0]; }
  std::uint32_t first_rank_as_right(TokenId t) const { return ~first_ranks[t][1]; }
  // A character is sealed when its bytes merge on their own into one token and every merge
  // that could reach into it from a neighbour, at any step of its own merges or after them,
  // ranks above all of its own. Its own merges then all come before anything crosses its
  // edges, and whatever comes after ranks above them, so a piece merges exactly as from its
  // bytes when the merges start from the tokens of its sealed characters (and the bytes of the
  // others). Filled lazily, per code point.
  SealedChars sealed;
};

// The Split patterns the built-in scanner implements, in their order.
inline constexpr const char* kScannedPatterns[] = {
    "\\p{N}{1,3}",
    "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+",
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| "
    "?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+",
};

}  // namespace qyx::llm
