// PATCH /api/chats/{id}/project (the chat's project folder, cleaned of quotes, with the
// folder's initialisation status) and POST /api/chats/{id}/project/init (the plan of the
// initialisation, or with "confirm" the initialisation itself: its step report, or 500 with
// the error text of a file it could not write). Request bodies are never logged: they may
// start commands on the desktop client.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_set_chat_project(const AppState& state, net::Request& req);
net::Response handle_init_chat_project(const AppState& state, net::Request& req);

}  // namespace qyx::api
