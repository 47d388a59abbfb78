// GET /api/context/audit (the context audit report, optionally of one chat) and GET
// /api/context/stats (the same report with the session statistics).
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_get_context_audit(const AppState& state, net::Request& req);
net::Response handle_get_context_stats(const AppState& state, net::Request& req);

}  // namespace qyx::api
