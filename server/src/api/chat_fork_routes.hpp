// Chats API handlers that cut a chat's history or make new chats from old ones: message deletion,
// fork, and the import of an exported chat document. A new chat is stored whole under a fresh id
// in one transaction, or not at all.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// DELETE /api/chats/{id}/messages/{seq}: removes message seq and every later one, the tool
// events of the removed turns and the unfinished-turn state; {"messages", "ok", "removed"}.
// 409 "generation already running" while a turn runs; 400 "message seq out of range".
net::Response handle_delete_chat_message(const AppState& state, net::Request& req);

// POST /api/chats/{id}/fork {"seq"?: unsigned}: a copy under a new id, "<title> (fork)", cut
// after message seq; {"id", "ok", "title"}.
net::Response handle_fork_chat(const AppState& state, net::Request& req);

// POST /api/chats/import {"chat": document}: a new chat with the document's content fields;
// the new chat's JSON form. 400 "импорт: <reason>" when the document is not a chat.
net::Response handle_import_chat(const AppState& state, net::Request& req);

}  // namespace qyx::api
