// Our encoder for a Unigram `tokenizer.json`: the normalisers and pre-tokeniser of the
// SentencePiece-derived files of multilingual sentence-embedding models (a Sequence of the
// Precompiled character map and Replace; Metaspace), Viterbi over the piece scores with the
// unknown piece, and the template post-processor that puts the special tokens around the ids.
// Any other kind in the file is refused when it loads. Immutable after loading: encode may be
// called from many threads.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::embed {

class UnigramTokenizer {
 public:
  static std::expected<UnigramTokenizer, std::string> from_json(std::string_view text);
  UnigramTokenizer(UnigramTokenizer&&) noexcept;
  UnigramTokenizer& operator=(UnigramTokenizer&&) noexcept;
  ~UnigramTokenizer();

  // The ids of one text with the special tokens around them, at most `max_tokens` in all (the
  // closing special tokens are kept when the text is cut).
  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens) const;
  // The steps before the model, for tests: the normalised text, and its pre-tokenised words.
  std::string normalize(std::string_view text) const;
  std::vector<std::string> pre_tokenize(std::string_view normalized) const;
  std::int64_t pad_id() const;

 private:
  struct Impl;
  explicit UnigramTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qyx::embed
