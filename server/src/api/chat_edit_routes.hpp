// Chats API handlers that edit one chat's record: title, pin and tag, the YOLO and super-mode
// switches, and the kanban board. Each change is one load-change-save under the store's lock.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// PATCH /api/chats/{id}/rename {"title"}: stored trimmed; {"ok", "title"}.
net::Response handle_rename_chat(const AppState& state, net::Request& req);
// PATCH /api/chats/{id}/pin {"pinned": bool}: {"ok", "pinned"}.
net::Response handle_pin_chat(const AppState& state, net::Request& req);
// PATCH /api/chats/{id}/tag {"tag"}: trimmed, cut to 24 characters; {"ok", "tag"}.
net::Response handle_tag_chat(const AppState& state, net::Request& req);

// GET /api/chats/{id}/yolo: {"enabled", "super"}. POST {"enabled": bool}: {"enabled", "ok"}.
net::Response handle_get_yolo(const AppState& state, net::Request& req);
net::Response handle_set_yolo(const AppState& state, net::Request& req);

// GET /api/chats/{id}/super: {"enabled", "project_path"}. POST {"enabled": bool,
// "project_path"?: text}: the folder trimmed, the chat's project when blank; {"enabled", "ok",
// "project_path"}.
net::Response handle_get_super_mode(const AppState& state, net::Request& req);
net::Response handle_set_super_mode(const AppState& state, net::Request& req);

// GET /api/chats/{id}/kanban: the stored board, or the default one (not stored) when none.
// PUT with any JSON object holding a "cards" array: stored whole; {"ok": true}; 400 "boards
// must have cards[]" otherwise.
net::Response handle_get_kanban(const AppState& state, net::Request& req);
net::Response handle_put_kanban(const AppState& state, net::Request& req);

}  // namespace qyx::api
