// GET /api/chats/{id} (the whole chat with what only the server knows now: whether a turn runs,
// whether one can be resumed, the context limit in effect) and GET /api/chats/{id}/meta (the
// small view of the page's quick state checks: one store read, no network, no messages).
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "store/chat_record.hpp"

namespace qyx::api {

net::Response handle_get_chat(const AppState& state, net::Request& req);
net::Response handle_get_chat_meta(const AppState& state, net::Request& req);

// The views' resume offer: never while a generation runs; otherwise whenever a resume has work.
bool view_can_resume(const store::Chat& chat, bool active);

}  // namespace qyx::api
