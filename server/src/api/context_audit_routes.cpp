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
    std::string_view text = it->second;
    auto refuse = [](const char* why) {
      return std::unexpected(net::error_reply(400, std::string("Failed to deserialize query string: ") + why));
    };
    if (text.empty()) return refuse("cannot parse integer from empty string");
    if (text.starts_with('+')) text.remove_prefix(1);
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, q.limit);
    if (ec == std::errc::result_out_of_range) return refuse("number too large to fit in target type");
    if (ec != std::errc() || ptr != end) return refuse("invalid digit found in string");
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
    report["kind"] = "context_stats";
    return json_answer(report);
  });
}

}  // namespace qyx::api
