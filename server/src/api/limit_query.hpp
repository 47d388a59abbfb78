// The `limit` query of the trace and token-statistics routes: at most once, an unsigned number.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>

#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"

namespace qyx::api {

struct LimitQuery {
  std::optional<std::uint64_t> limit;
};

// The query's limit, or 400 "Failed to deserialize query string: …" when it is not an unsigned
// number or is given twice. Other keys are ignored.
std::expected<LimitQuery, net::ErrorReply> extract_limit_query(const net::Request& req);

}  // namespace qyx::api
