// The vectorised UTF-8 check agrees with the scalar one on arbitrary bytes: the input as it
// is, behind 1 to 63 ASCII bytes (so each byte of it falls at every place of a 32-byte block)
// and cut at every length near a block's end.
#include <string>

#include "common/core/strings.hpp"
#include "common/core/utf8_valid.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qyx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool expected = core::is_valid_utf8_scalar(text);
  FUZZ_CHECK(core::is_valid_utf8_avx2(text) == expected);
  FUZZ_CHECK(core::is_valid_utf8(text) == expected);
  std::string padded;
  for (std::size_t pad = 1; pad < 64; ++pad) {
    padded.assign(pad, 'a');
    padded.append(text);
    FUZZ_CHECK(core::is_valid_utf8_avx2(padded) == expected);
  }
  for (std::size_t cut = size > 70 ? size - 70 : 0; cut < size; ++cut) {
    const std::string_view head = text.substr(0, cut);
    FUZZ_CHECK(core::is_valid_utf8_avx2(head) == core::is_valid_utf8_scalar(head));
  }
  return 0;
}
