// The hub's four routes for desktop clients: poll for a job, heartbeat, post a job's answer,
// and the list of connected clients. All state is the registry's in AppState::clients.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// How long a poll waits for a job before it answers 204.
inline constexpr std::chrono::seconds kPollWait{25};

// The body of a result post; `client` and `id` are required, a missing `result` is null.
struct AgentResultReq {
  std::string client;
  std::string id;
  nlohmann::json result;
};

// A poll's `tools`: split at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> split_tool_list(std::string_view tools);

// GET /api/agent/poll?client=…&tools=…: 200 with a job, or 204 after the wait.
net::Response poll_agent_job(const AppState& state, net::Request& req);
// GET /api/agent/heartbeat?client=…: {"ok":true}. With `job`, the client watches a job it runs:
// the answer waits (up to kPollWait) until the hub gives the job up, {"cancelled":true,"ok":true},
// else {"cancelled":false,"ok":true}.
net::Response agent_heartbeat(const AppState& state, net::Request& req);
// POST /api/agent/result: {"ok":true}, whether or not an answer was awaited.
net::Response post_agent_result(const AppState& state, net::Request& req);
// GET /api/agent/clients: {"clients":[[id,[tools…]],…]}.
net::Response list_agent_clients(const AppState& state, net::Request& req);

}  // namespace qyx::api
