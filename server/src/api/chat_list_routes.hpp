// Chats API handlers of the chat lists and the archive: the live and archived lists, archiving
// (DELETE), restoring, and clearing a chat's conversation. No chat is ever removed from the store.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// GET /api/chats: {"chats": [summary + "active"]}, pinned first, newest first; 500 with the
// store's text when the list cannot be read.
net::Response handle_list_chats(const AppState& state, net::Request& req);
// GET /api/chats/archived: {"chats": [summary]}, newest first.
net::Response handle_list_archived_chats(const AppState& state, net::Request& req);

// DELETE /api/chats/{id}: archives the chat; {"archived": true, "ok": true}.
net::Response handle_delete_chat(const AppState& state, net::Request& req);
// POST /api/chats/{id}/restore: {"id", "ok", "title"}.
net::Response handle_restore_chat(const AppState& state, net::Request& req);
// POST /api/chats/{id}/clear: no messages, pending, summary or anchor; tool events, todos and
// resume messages stay. {"ok": true}.
net::Response handle_clear_chat(const AppState& state, net::Request& req);

}  // namespace qyx::api
