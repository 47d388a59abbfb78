// The JSON body reader of the HTTP layer and core::read_json_text with its depth limit. The
// first byte chooses the depth limit, the rest is the body. The value reader and the typed
// reader accept exactly the same texts, never nest deeper than the limit, and a value written
// out reads back the same.
#include <string>

#include "common/core/json_read.hpp"
#include "common/core/record_reader.hpp"
#include "common/net/json_body.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

int depth_of(const json& v) {
  int d = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) d = std::max(d, depth_of(e));
    return d + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int max_depth = 1 + data[0] % 160;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  auto value = core::parse_json(text, max_depth);
  auto typed = core::read_json_text<json>(text, core::ReadOptions{.max_depth = max_depth});
  FUZZ_CHECK(value.has_value() == typed.has_value());
  if (value) {
    FUZZ_CHECK(*value == *typed);
    FUZZ_CHECK(depth_of(*value) < max_depth);
    auto again = core::parse_json(value->dump(), max_depth);
    FUZZ_CHECK(again.has_value() && *again == *value);
    // A cut document is never a success with content the text did not finish.
    if (value->is_object() || value->is_array()) {
      std::string_view whole = text;
      while (!whole.empty() && (whole.back() == ' ' || whole.back() == '\n' || whole.back() == '\r' || whole.back() == '\t'))
        whole.remove_suffix(1);
      FUZZ_CHECK(!core::parse_json(whole.substr(0, whole.size() - 1), max_depth).has_value());
    }
  } else {
    FUZZ_CHECK(value.error().kind == typed.error().kind);
    FUZZ_CHECK(value.error().text == typed.error().text);
  }

  // Through the request: the body as a free value only when the content type says JSON.
  net::Request req = net::make_request("POST", "/api/x", std::string(text));
  req.headers.set("Content-Type", "application/json");
  auto body = net::json_value_body(req);
  FUZZ_CHECK(body.has_value() == core::parse_json(text).has_value());
  if (!body) FUZZ_CHECK(body.error().status == 400);
  return 0;
}
