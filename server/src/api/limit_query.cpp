/*
 * Keeps three results apart: an absent limit is an empty optional, a given number is its value,
 * even 0, and an unreadable query is a refusal.
 */
#include "api/limit_query.hpp"

#include <string>

#include "common/net/query_fields.hpp"

namespace qyx::api {

std::expected<LimitQuery, net::ErrorReply> extract_limit_query(const net::Request& req) {
  auto fields = net::query_fields(req, {{"limit", false}});
  if (!fields) return std::unexpected(std::move(fields.error()));
  LimitQuery q;
  if (auto it = fields->find("limit"); it != fields->end()) {
    auto n = net::query_unsigned(it->second);
    if (!n) return std::unexpected(std::move(n.error()));
    q.limit = *n;
  }
  return q;
}

}  // namespace qyx::api
