/*
 * Serves the desktop clients' side of the hub. Each handler checks its query or body first, then
 * calls the registry that AppState shares and turns the outcome into JSON. A poll registers its
 * client before it waits, because the wait needs the handle that registration returns. The job's
 * answer comes back in a separate request, matched by client and job id, so no handler keeps
 * anything between requests.
 */
#include "api/agent_routes.hpp"

#include "agent/intent_words.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/ip_ranges.hpp"
#include "common/net/json_body.hpp"
#include "common/net/query_fields.hpp"
#include "hub/client_registry.hpp"
#include "plugins/left_takedowns.hpp"

namespace qyx::core {
inline constexpr FieldOps kAgentResultReqFields[] = {
    required<&api::AgentResultReq::client>("client"),
    required<&api::AgentResultReq::id>("id"),
    field<&api::AgentResultReq::result>("result"),
};
inline constexpr RecordSpec kAgentResultReqSpec{"AgentResultReq", kAgentResultReqFields};
template <>
struct RecordTraits<api::AgentResultReq> : RecordOf<kAgentResultReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

namespace {

net::Response ok() { return net::Response::json(200, nlohmann::json{{"ok", true}}); }

}  // namespace

// The loop works on the view and copies only the pieces it keeps: "a, ,b" gives "a" and "b".
std::vector<std::string> split_tool_list(std::string_view tools) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = tools.find(',');
    // At the last piece comma is npos, and substr then takes the whole rest.
    const auto piece = core::trim(tools.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    tools.remove_prefix(comma + 1);
  }
  return out;
}

hub::PollOrigin poll_origin(const net::Request& req) {
  // A request made inside this process has no peer: it is this machine's.
  return {request_client(req), !req.peer || net::is_loopback_peer(req.peer->ip)};
}

net::Response poll_agent_job(const AppState& state, net::Request& req) {
  auto q = net::query_fields(req, {{"client", true}, {"tools", false}});
  if (!q) return q.error();
  // A reference into q, so q must stay alive and unchanged until the job wait is over.
  const std::string& id = q->at("client");
  auto tools = q->contains("tools") ? split_tool_list(q->at("tools")) : std::vector<std::string>{};
  auto client = hub::register_poll(*state.clients, id, std::move(tools), poll_origin(req));
  // A refused registration gets the same 204 as a poll that found no job.
  if (!client) return net::Response::empty(204);
  // What a plugin's removal could not take off a client, for want of one, is asked of this one.
  if (plugins::takedowns_pending()) plugins::start_taking_down_left(hub_for(state, req), id);
  auto job = hub::next_job(*state.clients, *client, kPollWait, {}, req.peer_alive);
  if (!job) return net::Response::empty(204);
  return net::Response::json(200, hub::to_json(*job));
}

net::Response agent_heartbeat(const AppState& state, net::Request& req) {
  auto q = net::query_fields(req, {{"client", true}, {"job", false}});
  if (!q) return q.error();
  // Recorded before the job is looked at, so a heartbeat that goes on to wait counts from its
  // start.
  hub::record_heartbeat(*state.clients, q->at("client"));
  if (!q->contains("job")) return ok();
  const bool cancelled = hub::wait_job_cancel(*state.clients, q->at("client"), q->at("job"), kPollWait, req.peer_alive);
  return net::Response::json(200, nlohmann::json{{"cancelled", cancelled}, {"ok", true}});
}

net::Response post_agent_result(const AppState& state, net::Request& req) {
  auto body = net::json_body<AgentResultReq>(req, [](std::string_view t) { return core::read_json_text<AgentResultReq>(t); });
  if (!body) return body.error();
  hub::deliver_result(*state.clients, body->client, body->id, std::move(body->result));
  return ok();
}

net::Response list_agent_clients(const AppState& state, net::Request&) {
  nlohmann::json list = nlohmann::json::array();
  // Each client becomes a two-element array, [id, tools], not an object.
  for (const auto& [id, tools] : hub::list_clients(*state.clients))
    list.push_back(nlohmann::json::array({id, agent::json_string_array(tools)}));
  return net::Response::json(200, nlohmann::json{{"clients", std::move(list)}});
}

}  // namespace qyx::api
