// Chats API handlers that feed a chat's turns: the queue of waiting prompts (kept in the store)
// and messages injected into the running turn (kept in memory until its next round takes them).
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// GET /api/chats/{id}/queue: {"chat", "items": [{"force", "images", "text"}]}, also for an id
// that has no chat.
net::Response handle_get_chat_queue(const AppState& state, net::Request& req);
// PUT /api/chats/{id}/queue {"items": [...]}: replaces the queue; {"count", "ok"}. 400 "queue
// too large (max 200)"; 500 with the store's text when the write fails (the old queue stays).
net::Response handle_put_chat_queue(const AppState& state, net::Request& req);

// POST /api/chats/{id}/inject {"text", "images"}: the trimmed text with up to eight image links;
// {"inject", "ok", "pending"}. 400 "empty inject" or "inject too large".
net::Response handle_inject_message(const AppState& state, net::Request& req);

}  // namespace qyx::api
