// Tool result truncation and the one-pass JSON reading behind it: on any text, large or broken,
// the one-pass reader accepts exactly what the full parser accepts and builds what shrinking
// the full value leaves; the cut result stays within its bound.
#include <string>

#include "agent/tool_result_truncate.hpp"
#include "common/core/json_read.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qyx;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  auto full = core::parse_json(text);
  for (int depth : {0, 3, 6, 7}) {
    core::TextReader r(text);
    json shrunk;
    const bool ok = agent::read_shrunk_json(r, depth, &shrunk) && r.end();
    core::TextReader r2(text);
    const bool checked = agent::read_shrunk_json(r2, depth, nullptr) && r2.end();
    FUZZ_CHECK(ok == full.has_value());
    FUZZ_CHECK(checked == ok);
    if (ok) {
      json expect = *full;
      agent::shrink_json(expect, depth);
      FUZZ_CHECK(shrunk == expect);
    }
  }

  const std::size_t n = core::utf8_length(text);
  FUZZ_CHECK(agent::truncate_tool_result(text, n) == text);
  for (std::size_t cap : {std::size_t{0}, std::size_t{40}, n / 2, n > 0 ? n - 1 : 0}) {
    if (cap >= n) continue;
    const std::string out = agent::truncate_tool_result(text, cap);
    const std::size_t len = core::utf8_length(out);
    if (full) {
      // The shrunk value within cap, or the preview of 3/4 cap characters, each of which JSON
      // may write as an escape of up to 6.
      FUZZ_CHECK(core::parse_json(out).has_value());
      FUZZ_CHECK(len <= cap || len <= 6 * (3 * cap / 4) + 80);
    } else {
      // Head and tail within 95% of cap, and the marker between them.
      FUZZ_CHECK(len <= cap + 48);
    }
  }
  return 0;
}
