// GET /api/chats/{id}/context (what the next turn of a chat would put into the model's
// context, in characters and tokens, without calling the model or storing anything) and POST
// /api/brief (the preprocessing brief a prompt would get, tied to no chat).
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_get_chat_context(const AppState& state, net::Request& req);
net::Response handle_build_brief(const AppState& state, net::Request& req);

}  // namespace qyx::api
