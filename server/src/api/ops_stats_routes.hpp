// Read-only views of what the server uses: the session's counters with their cost, the
// sub-agents, and the tool list a model request of a chat or of chosen packs would carry.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// GET /api/stats/session: {"session": the counters, "cost": their cost at the current model}.
net::Response handle_get_session_stats(const AppState&, net::Request&);
// GET /api/subagents: {"ok": true, "subagents": every registered sub-agent}.
net::Response handle_list_subagents(const AppState&, net::Request&);
// GET /api/tools?chat=ID | ?pack=a,b: names and schema size of the tool list against the budget.
net::Response handle_get_tool_catalog(const AppState&, net::Request&);

}  // namespace qyx::api
