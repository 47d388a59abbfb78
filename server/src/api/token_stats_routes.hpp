// GET /api/chats/{id}/tokens/stats (prompt-cache use of one chat, from its trace) and GET
// /api/tokens/stats (the server-wide cached share, from the token log).
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_get_chat_token_stats(const AppState& state, net::Request& req);
net::Response handle_get_token_stats(const AppState& state, net::Request& req);

}  // namespace qyx::api
