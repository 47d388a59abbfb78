// GET /api/search: the full-text search over chats, messages, tool events and queues, answered
// from the store's search connection (and its index), never holding up a save.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_search_chats(const AppState& state, net::Request& req);

}  // namespace qyx::api
