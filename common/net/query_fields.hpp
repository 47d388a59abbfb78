// Typed query strings: the fields a handler reads, and the plain-text refusal a request gets
// when one is missing or given twice.
#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "common/net/json_body.hpp"

namespace qyx::net {

struct QueryField {
  std::string_view name;
  bool required = false;
};

// The declared fields present in the query (decoded), or 400 "Failed to deserialize query
// string: " with "missing field `x`" or "duplicate field `x`". Other keys are ignored.
std::expected<std::map<std::string, std::string, std::less<>>, ErrorReply> query_fields(
    const Request& req, std::initializer_list<QueryField> fields);

// A query value read as an unsigned decimal number (a leading "+" allowed), or the same 400
// refusal with the number reader's words.
std::expected<std::uint64_t, ErrorReply> query_unsigned(std::string_view text);

}  // namespace qyx::net
