// The trace routes: GET /api/chats/{id}/trace (the raw tail), GET /api/chats/{id}/trace/report
// and GET /api/traces/report (the anomaly reports), and POST /api/chats/{id}/incident (a manual
// incident file).
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_get_chat_trace(const AppState& state, net::Request& req);
net::Response handle_get_chat_trace_report(const AppState& state, net::Request& req);
net::Response handle_get_traces_report(const AppState& state, net::Request& req);
net::Response handle_record_incident(const AppState& state, net::Request& req);

}  // namespace qyx::api
