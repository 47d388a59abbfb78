#include "api/token_stats_routes.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "api/chat_frame.hpp"
#include "common/net/query_fields.hpp"
#include "ops/token_stats.hpp"

namespace qyx::api {

namespace {

// "limit" at most once, an unsigned decimal number; the number of requests to look back over.
std::expected<std::size_t, net::ErrorReply> limit_query(const net::Request& req) {
  auto fields = net::query_fields(req, {{"limit", false}});
  if (!fields) return std::unexpected(std::move(fields.error()));
  std::optional<std::uint64_t> limit;
  if (auto it = fields->find("limit"); it != fields->end()) {
    auto n = net::query_unsigned(it->second);
    if (!n) return std::unexpected(std::move(n.error()));
    limit = *n;
  }
  return ops::token_stats_limit(limit ? &*limit : nullptr);
}

}  // namespace

net::Response handle_get_chat_token_stats(const AppState&, net::Request& req) {
  auto n = limit_query(req);
  if (!n) return n.error();
  const std::string id(req.param("id"));
  return guarded([&] { return json_answer(ops::chat_token_stats(id, *n)); });
}

net::Response handle_get_token_stats(const AppState&, net::Request& req) {
  auto n = limit_query(req);
  if (!n) return n.error();
  return guarded([&] { return json_answer(ops::server_token_stats(*n)); });
}

}  // namespace qyx::api
