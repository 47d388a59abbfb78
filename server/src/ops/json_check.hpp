// A fast check that a text is one JSON value, for counting the lines of large traces without
// building them.
#pragma once
#include <string_view>

namespace qyx::ops {

// Whether `text` is exactly one JSON value with optional white space around it, by the same
// strict rules as the JSON parser: RFC 8259 grammar, well-formed UTF-8 inside strings, paired
// \u surrogates, and numbers that stay finite. No depth limit.
bool is_json_value(std::string_view text);

}  // namespace qyx::ops
