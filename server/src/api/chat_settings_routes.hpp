// The per-chat choices a turn is prepared with: PATCH /api/chats/{id}/params, POST
// /api/chats/{id}/mcp, GET and POST /api/chats/{id}/plugins and /tools, POST
// /api/chats/{id}/websearch. They only store; a running turn keeps what it was prepared with.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_patch_chat_params(const AppState& state, net::Request& req);
net::Response handle_set_chat_mcp(const AppState& state, net::Request& req);
net::Response handle_get_chat_plugins(const AppState& state, net::Request& req);
net::Response handle_set_chat_plugins(const AppState& state, net::Request& req);
net::Response handle_get_chat_tools(const AppState& state, net::Request& req);
net::Response handle_set_chat_tools(const AppState& state, net::Request& req);
net::Response handle_set_web_search(const AppState& state, net::Request& req);

}  // namespace qyx::api
