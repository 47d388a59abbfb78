// The tokenizer on arbitrary bytes, invalid UTF-8 included: count is the size of encode, the
// built-in scanner splits as the reference regexes do, and the pre-tokens of valid text are
// the text itself.
#include <string>

#include "common/core/strings.hpp"
#include "fuzz/fuzz_check.hpp"
#include "llm/tokenizer.hpp"

using namespace qyx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const llm::Tokenizer& tok = [] () -> const llm::Tokenizer& {
    const auto& t = llm::embedded_tokenizer();
    if (!t) qyx::fuzz::check_failed("the embedded tokenizer loads", __FILE__, __LINE__);
    return *t;
  }();
  const std::string_view text = fuzz::as_text(data, size);

  const auto ids = tok.encode(text);
  FUZZ_CHECK(tok.count(text) == ids.size());
  // Each token stands for at least one byte of text (an invalid byte is read as 3).
  FUZZ_CHECK(ids.size() <= 3 * size);
  for (auto id : ids) FUZZ_CHECK(id <= tok.figures().max_id);
  if (size <= 4096) {
    FUZZ_CHECK(tok.encode(text, llm::Tokenizer::Splitter::regex) == ids);
    FUZZ_CHECK(tok.count(text, llm::Tokenizer::Splitter::regex) == ids.size());
  }
  if (core::is_valid_utf8(text)) {
    std::string joined;
    tok.pre_tokens(text, llm::Tokenizer::Splitter::best, [&](std::string_view p) { joined += p; });
    FUZZ_CHECK(joined == text);
  }
  return 0;
}
