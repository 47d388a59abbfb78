// POST /api/chats: a new empty chat, stored at once and bound to the active LLM profile unless
// the server's environment names an endpoint of its own.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_create_chat(const AppState& state, net::Request& req);

}  // namespace qyx::api
