/*
 * Reads the look-back limit first, then has the ops layer work out token statistics for one chat
 * or the whole server. A bad limit is answered before any statistics are gathered.
 */
#include "api/token_stats_routes.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "api/chat_frame.hpp"
#include "api/limit_query.hpp"
#include "ops/token_stats.hpp"

namespace qyx::api {

namespace {

// The number of requests to look back over.
std::expected<std::size_t, net::ErrorReply> limit_query(const net::Request& req) {
  auto q = extract_limit_query(req);
  if (!q) return std::unexpected(std::move(q.error()));
  // An absent limit goes on as a null pointer, which keeps it distinct from a limit of 0.
  return ops::token_stats_limit(q->limit ? &*q->limit : nullptr);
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
