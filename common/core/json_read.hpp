// Strict JSON text reader with positioned error texts (".. at line L column C").
#pragma once
#include <nlohmann/json.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace qyx::core {

struct JsonError {
  // Syntax and Eof: the text is not JSON. Data: it is JSON but not of the expected shape.
  enum class Kind { Syntax, Eof, Data };
  Kind kind = Kind::Syntax;
  std::string text;  // the whole message, position included where the input was text
};

// Parses one JSON value (white space around it allowed), with the error texts of serde_json.
// The max_depth-th nested '[' or '{' fails with "recursion limit exceeded" (128: 127 levels
// read); a repeated key in an object keeps the later member.
std::expected<nlohmann::json, JsonError> parse_json(std::string_view text, int max_depth = 128);

}  // namespace qyx::core
