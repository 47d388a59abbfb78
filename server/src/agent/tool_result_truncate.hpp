// The size-bounded form of a tool result kept in the conversation when its full text was not
// saved: a head-and-tail cut of plain text, or a shrunk JSON value; and the character helpers
// that every tool-output cut shares.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qyx::core {
class TextReader;
}

namespace qyx::agent {

// The text itself when it has at most cap characters; else a plain head-and-tail cut, or for
// JSON text the compact form of the shrunk value (a top-level array first becomes
// {"items": first 30, "total", "truncated": true}), or, when that is still over cap,
// {"original_chars", "preview", "truncated": true}. JSON is read as core::parse_json reads it.
std::string truncate_tool_result(std::string_view text, std::size_t cap);

// Shrinks the value in place, at the given depth: at depth 7 it becomes "…[глубина]"; strings
// over 800 characters, arrays of 21+ elements and objects of 31+ keys are cut with markers;
// then every element and member value is shrunk at depth + 1.
void shrink_json(nlohmann::json& v, int depth);

// Reads the next JSON value from r exactly as core::parse_json would (same syntax, nesting limit
// and UTF-8 checks), building only what shrink_json at `depth` would leave of it, into *out;
// with out == nullptr it only checks the value. Returns false on a syntax error (r then holds
// it). Memory stays proportional to the result, not to the text.
bool read_shrunk_json(core::TextReader& r, int depth, nlohmann::json* out);

}  // namespace qyx::agent
