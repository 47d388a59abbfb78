// POST /api/chats/{id}/compact (the whole conversation condensed into one "compact" message
// that the history anchor moves to) and POST /api/chats/{id}/dcp (messages that repeat the one
// before them removed). Both change the chat as it is stored when they save.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_compact_chat(const AppState& state, net::Request& req);

net::Response handle_chat_dcp(const AppState& state, net::Request& req);

}  // namespace qyx::api
