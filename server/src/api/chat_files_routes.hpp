// Chats API handlers that turn a chat into files or files into chats: the export (Markdown,
// JSON, ZIP), the images and stored tool outputs the turns wrote, the report on a chat's context
// index file and its warm-up, and the import of the earlier agent's chat folder.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// GET /api/chats/{id}/export[?format=json|zip]: the Markdown transcript by default; 404 "chat
// not found" for an unknown id or one that could not be a chat's.
net::Response handle_export_chat(const AppState& state, net::Request& req);

// GET /api/chats/{id}/images/{name}: the file from .qyximages of the chat's project (of the
// current folder without one), typed by extension, Cache-Control no-cache. 400 "bad image name"
// for a name with "..", a slash, a backslash or a colon; 404 "image not found".
net::Response handle_get_chat_image(const AppState& state, net::Request& req);

// GET /api/tool-outputs/{chat}/{file}: the file under the data folder's tool_outputs, inline.
// The chat is not looked up: it is only a folder name. 400 "bad path"; 404 "tool output not
// found".
net::Response handle_get_tool_output(const AppState& state, net::Request& req);

// GET /api/chats/{id}/context/index: entries, model and source of the chat's index file (an
// absent or unreadable file reports 0 entries and the source "hash").
net::Response handle_get_context_index(const AppState& state, net::Request& req);

// POST /api/chats/{id}/context/index: builds or refreshes the chat's index with one recall of
// the query "warmup context index" (4 chunks) through the installed recall, answered unchanged.
net::Response handle_warm_context_index(const AppState& state, net::Request& req);

// POST /api/import/python with {"dir"?: text, "overwrite"?: bool}: runs the import on the
// calling thread (it blocks). 200 with the counts, 400 "нет каталога: <dir>", 500 when the
// import itself broke down.
net::Response handle_import_python_data(const AppState& state, net::Request& req);

}  // namespace qyx::api
