/*
 * Serves chat traces, the reports analysed from them, and incident files made by hand. The three
 * trace reads check their inputs first, then do the reading inside guarded and mask known secrets
 * as the last step before answering. The incident handler takes its data from the chat itself and
 * answers with only the path of the file it wrote.
 */
#include "api/trace_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "api/chat_frame.hpp"
#include "api/limit_query.hpp"
#include "common/core/ids.hpp"
#include "common/core/redact_json.hpp"
#include "ops/incident.hpp"
#include "ops/record_lists.hpp"
#include "ops/tail_lines.hpp"
#include "ops/trace_report.hpp"
#include "store/trace.hpp"

namespace qyx::api {

namespace {

constexpr std::uint64_t kTraceDefault = 3000;
constexpr std::uint64_t kTraceMax = 10000;
constexpr std::uint64_t kReportDefault = 10000;
constexpr std::uint64_t kChatReportMin = 10;
constexpr std::uint64_t kAllReportMin = 100;
constexpr std::uint64_t kReportMax = 100000;
constexpr std::size_t kIncidentToolEvents = 30;

// The path's id as a trace file name: refused before any file is touched when it could name a
// file outside the trace folder.
std::expected<std::string, net::ErrorReply> trace_id(const net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id;
  if (!core::is_safe_id(*id)) return std::unexpected(net::error_reply(400, "invalid chat id: " + *id));
  return id;
}

std::uint64_t report_limit(const LimitQuery& q, std::uint64_t min) {
  // Only a given limit is clamped. With min 10, a limit of 3 becomes 10 and 200000 becomes 100000;
  // no limit at all gives 10000.
  return q.limit ? std::clamp(*q.limit, min, kReportMax) : kReportDefault;
}

}  // namespace

namespace {

// Traces written before a key was known to the redaction are masked on the way out too.
net::Response masked_answer(nlohmann::json value) {
  core::mask_known_secrets_in(value);
  return json_answer(value);
}

}  // namespace

net::Response handle_get_chat_trace(const AppState&, net::Request& req) {
  auto id = trace_id(req);
  if (!id) return id.error();
  auto q = extract_limit_query(req);
  if (!q) return q.error();
  // No limit reads 3000 events, 0 is raised to 1, and 50000 is cut to 10000.
  const std::uint64_t limit = std::max<std::uint64_t>(1, std::min(q->limit.value_or(kTraceDefault), kTraceMax));
  return guarded([&] {
    const auto path = store::trace_file_path(*id);
    auto events = ops::read_last_json(path, limit);
    // Counted before the move below, which may leave events empty. It is the number of events
    // returned, not the total in the file.
    const std::size_t count = events.size();
    return masked_answer({{"chat", *id}, {"path", path.string()}, {"events", std::move(events)}, {"count", count}});
  });
}

net::Response handle_get_chat_trace_report(const AppState&, net::Request& req) {
  auto id = trace_id(req);
  if (!id) return id.error();
  auto q = extract_limit_query(req);
  if (!q) return q.error();
  return guarded([&] { return masked_answer(ops::analyze_turn_trace(*id, report_limit(*q, kChatReportMin))); });
}

// Covers all traces, so there is no id to check, and a small limit is raised to 100 where the
// one-chat report stops at 10.
net::Response handle_get_traces_report(const AppState&, net::Request& req) {
  auto q = extract_limit_query(req);
  if (!q) return q.error();
  return guarded([&] { return masked_answer(ops::analyze_all_traces(report_limit(*q, kAllReportMin))); });
}

net::Response handle_record_incident(const AppState& state, net::Request& req) {
  return guarded([&]() -> net::Response {
    auto chat = chat_of(state, req);
    if (!chat) return chat.error();
    // Messages go in as a count and tool events as their last 30 records, which keeps a long chat
    // from being copied whole into the file.
    const nlohmann::json details = {{"title", chat->title},
                                    {"project", chat->project_path},
                                    {"messages", chat->messages.size()},
                                    {"pending", chat->pending},
                                    {"stats", chat->stats},
                                    {"tool_events", ops::take_last_records(chat->tool_events, kIncidentToolEvents)}};
    auto path = ops::write_incident(chat->id, "manual", details);
    // Unlike a turn's own incident, a user who asked for one is told when nothing was written.
    if (!path) return net::Response::text(500, path.error());
    return json_answer({{"ok", true}, {"path", path->string()}});
  });
}

}  // namespace qyx::api
