// PATCH /api/chats/{id}/project (the chat's project folder, cleaned of quotes, with the
// folder's initialisation status) and POST /api/chats/{id}/project/init (the plan of the
// initialisation; the confirmed initialisation itself is not built yet and answers 501).
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_set_chat_project(const AppState& state, net::Request& req);
net::Response handle_init_chat_project(const AppState& state, net::Request& req);

}  // namespace qyx::api
