// Token counting: the byte-level BPE tokenizer built from the definition (`tokenizer.json`)
// embedded in the program, the one process-wide instance, and count_tokens, the one counting
// operation of the server.
//
// The embedded tokenizer is built on the first count and kept for the life of the process; a
// Tokenizer is immutable once built, so every thread encodes with it at once, without a lock and
// without copying it. A definition that does not load is an error value: it is logged once and
// counts fall back to an estimate of one token per 4 characters.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::llm {

// The name under which turn statistics, context audits and usage records report the tokenizer.
inline constexpr const char* kTokenizerLabel = "deepseek_v4_tokenizer.json";

using TokenId = std::uint32_t;

// The figures that identify a definition; the loader refuses one that differs from those asked.
struct DefinitionFigures {
  std::size_t bytes = 0;    // the JSON text
  std::size_t vocab = 0;    // entries of the model's vocabulary
  std::size_t merges = 0;
  std::size_t added = 0;    // added tokens
  std::size_t special = 0;  // of which special
  TokenId max_id = 0;       // the largest id of the vocabulary and the added tokens
  friend bool operator==(const DefinitionFigures&, const DefinitionFigures&) = default;
};

// The definition the server embeds.
inline constexpr DefinitionFigures kEmbeddedFigures{
    .bytes = 7'847'652, .vocab = 128'000, .merges = 127'741, .added = 818, .special = 804, .max_id = 128'814};

struct TokenizerImpl;

class Tokenizer {
 public:
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // How the text between added tokens is split into pre-tokens: by the built-in scanner of the
  // definition's patterns when it has them (else by the regexes), or always by the regexes on
  // Oniguruma (the reference the scanner is checked against; it keeps no word cache).
  enum class Splitter { best, regex };

  // The ids of `text` as one sequence without special tokens around it: added tokens are found
  // in the raw text first (leftmost, then longest) and give one id each; the rest is split by
  // the definition's patterns and encoded by byte-pair merges. Text that is not valid UTF-8 is
  // read with each bad sequence as U+FFFD. Thread-safe.
  std::vector<TokenId> encode(std::string_view text, Splitter how = Splitter::best) const;
  // encode(text).size(), without building the vector. With the best splitter it allocates
  // nothing once the calling thread has counted before (a text that is not valid UTF-8 is
  // repaired into a buffer the thread keeps); repeated words come from a word cache of the
  // thread.
  std::size_t count(std::string_view text, Splitter how = Splitter::best) const;
  // The pre-tokens of `text` in order, each added token as one (what the merges then work on).
  void pre_tokens(std::string_view text, Splitter how, const std::function<void(std::string_view)>& each) const;
  // Whether the definition's patterns are split by the built-in scanner.
  bool scans() const;

  const DefinitionFigures& figures() const;

 private:
  friend std::expected<Tokenizer, std::string> load_tokenizer(std::string_view, std::optional<DefinitionFigures>);
  explicit Tokenizer(std::unique_ptr<const TokenizerImpl> impl);
  std::unique_ptr<const TokenizerImpl> impl_;
};

// Parses a definition in the tokenizer.json format and builds the tokenizer. Besides `expect`
// (nothing: any figures) the definition must be a byte-level BPE without unknown token, byte
// fallback, dropout or word affixes, with an empty normaliser and a pre-tokenizer that is a
// Sequence of isolating regex Splits followed by ByteLevel without its own regex; every byte
// must have a token. Anything else is an error text naming the first difference.
std::expected<Tokenizer, std::string> load_tokenizer(std::string_view definition,
                                                     std::optional<DefinitionFigures> expect = kEmbeddedFigures);

// The embedded definition: read-only data of the program, never copied.
std::string_view embedded_definition();

// One token per 4 characters (Unicode scalar values), rounded up: the count when no tokenizer
// could be built.
std::size_t estimate_tokens(std::string_view text);

// A tokenizer made by `build` on the first call that needs it, once, however many threads
// ask at the same time; the others wait for that build. A failed build logs ERROR "DeepSeek V4
// tokenizer.json must load: <detail>" once and leaves the error in the slot for good.
class LazyTokenizer {
 public:
  using Built = std::expected<Tokenizer, std::string>;
  using Build = std::function<Built()>;

  explicit LazyTokenizer(Build build);
  LazyTokenizer(const LazyTokenizer&) = delete;
  LazyTokenizer& operator=(const LazyTokenizer&) = delete;

  const Built& get() const;
  // The tokenizer's count, or estimate_tokens when it did not build.
  std::size_t count(std::string_view text) const;

 private:
  const Built& build_once() const;
  Build build_;
  mutable std::once_flag once_;
  mutable std::optional<Built> slot_;
  mutable std::atomic<const Built*> ready_{nullptr};
};

// The process-wide tokenizer of the embedded definition, built on the first call (by whichever
// of count_tokens and this comes first); the error value when it did not build.
const std::expected<Tokenizer, std::string>& embedded_tokenizer();

// The number of tokens of a UTF-8 text under the embedded tokenizer ("" counts 0).
std::size_t count_tokens(std::string_view text);

// Frees the tables of known words (512 KB each, one a core at most) that no encoding holds,
// beyond the `keep` used last: for the end of a burst of concurrent counts.
void release_word_tables(std::size_t keep = 2);

}  // namespace qyx::llm
