/*
 * Both handlers read the query string first and return its refusal before any report is built; the
 * report itself is built inside guarded. The statistics answer is the audit report with two
 * members set on top, so a change to the report's shape reaches both routes.
 */
#include "api/context_audit_routes.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "api/chat_frame.hpp"
#include "common/net/query_fields.hpp"
#include "context/context_audit_report.hpp"
#include "llm/session_stats.hpp"

namespace qyx::api {

namespace {

constexpr std::uint64_t kDefaultLimit = 20;

struct AuditQuery {
  std::optional<std::string> chat;
  std::uint64_t limit = kDefaultLimit;
};

// "chat" and "limit", each at most once; "limit" an unsigned decimal number (a leading "+"
// allowed), refused as a query that cannot be read otherwise.
std::expected<AuditQuery, net::ErrorReply> audit_query(const net::Request& req) {
  auto fields = net::query_fields(req, {{"chat", false}, {"limit", false}});
  if (!fields) return std::unexpected(std::move(fields.error()));
  AuditQuery q;
  if (auto it = fields->find("chat"); it != fields->end()) q.chat = it->second;
  if (auto it = fields->find("limit"); it != fields->end()) {
    auto limit = net::query_unsigned(it->second);
    if (!limit) return std::unexpected(std::move(limit.error()));
    // A given limit is passed on without a clamp: limit=0 reaches the report as 0, while an absent
    // limit keeps the 20 set in AuditQuery.
    q.limit = *limit;
  }
  return q;
}

}  // namespace

net::Response handle_get_context_audit(const AppState&, net::Request& req) {
  auto q = audit_query(req);
  if (!q) return q.error();
  return guarded([&] { return json_answer(context::context_audit_report(q->chat, q->limit)); });
}

net::Response handle_get_context_stats(const AppState&, net::Request& req) {
  auto q = audit_query(req);
  if (!q) return q.error();
  return guarded([&] {
    nlohmann::json report = context::context_audit_report(q->chat, q->limit);
    report["stats"] = llm::session_stats_json();
    // Assigned after the report is built, so it replaces a kind the report may already carry.
    report["kind"] = "context_stats";
    return json_answer(report);
  });
}

}  // namespace qyx::api
