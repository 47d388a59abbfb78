/*
 * Keeps the process start instant and works out which desktop client a request is bound to.
 */
#include "api/app_state.hpp"

#include "ops/client_access.hpp"

namespace qyx::api {

namespace {
std::optional<std::chrono::steady_clock::time_point> g_process_start;
}  // namespace

void mark_process_start() {
  // A repeated call keeps the first instant.
  if (!g_process_start) g_process_start = std::chrono::steady_clock::now();
}
std::optional<std::chrono::steady_clock::time_point> process_start() { return g_process_start; }

std::string request_client(const net::Request& req) {
  std::string id = ops::client_id_header(req.headers);
  // Callers can thus test for an unnamed client with empty().
  return id == "anonymous" ? std::string() : id;
}

hub::HubDispatchPtr hub_for(const AppState& state, const net::Request& req) {
  return hub::route_to_client(state.hub, request_client(req));
}

}  // namespace qyx::api
