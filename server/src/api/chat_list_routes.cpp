/*
 * Answers the requests that list chats and those that archive, restore or clear one. Both list
 * handlers share list_answer, where the archived flag picks the store query and decides whether
 * rows carry a running state. The changing handlers pass an edit to change_chat, return its error
 * as the reply when it fails, and otherwise confirm the change.
 */
#include "api/chat_list_routes.hpp"

#include <set>
#include <string>

#include "api/chat_frame.hpp"
#include "common/core/json_write.hpp"
#include "common/core/time.hpp"
#include "store/chat_lists.hpp"

namespace qyx::api {

using nlohmann::json;

namespace {

// The running chats are copied before the store is asked, so the two locks are never held
// together.
net::Response list_answer(const AppState& state, bool archived) {
  std::set<std::string> running;
  // With no generations object the set stays empty, so live chats are written as not running.
  if (!archived && state.generations) running = state.generations->chat_ids();
  auto rows = archived ? store::list_archived_chats(*state.store) : store::list_chats(*state.store);
  if (!rows) return net::error_reply(500, rows.error().message);
  // Written straight to text: building a JSON value of thousands of chats cost several times
  // the store's own read.
  std::string body;
  // A first guess of 256 bytes a chat plus the wrapper: 1000 chats reserve 256016 bytes. Longer
  // rows still fit, since the string grows.
  body.reserve(rows->size() * 256 + 16);
  core::JsonWriter w(body);
  w.begin_object();
  w.key("chats");
  w.begin_array();
  for (const auto& s : *rows)
    store::write_chat_summary(w, s, archived ? std::nullopt : std::optional<bool>(running.contains(s.id)));
  w.end_array();
  w.end_object();
  return net::Response::json_text(200, std::move(body));
}

}  // namespace

net::Response handle_list_chats(const AppState& state, net::Request&) {
  return guarded([&] { return list_answer(state, false); });
}

net::Response handle_list_archived_chats(const AppState& state, net::Request&) {
  return guarded([&] { return list_answer(state, true); });
}

net::Response handle_delete_chat(const AppState& state, net::Request& req) {
  return guarded([&]() -> net::Response {
    auto chat = change_chat(state, req, [](store::Chat& c) {
      c.archived = true;
      c.archived_at = core::now_rfc3339();
    });
    if (!chat) return chat.error();
    return json_answer(json{{"archived", true}, {"ok", true}});
  });
}

net::Response handle_restore_chat(const AppState& state, net::Request& req) {
  return guarded([&]() -> net::Response {
    auto chat = change_chat(state, req, [](store::Chat& c) {
      // The flag and its time change together, so a restored chat keeps no stale archive time.
      c.archived = false;
      c.archived_at.clear();
    });
    if (!chat) return chat.error();
    return json_answer(json{{"id", chat->id}, {"ok", true}, {"title", chat->title}});
  });
}

net::Response handle_clear_chat(const AppState& state, net::Request& req) {
  return guarded([&]() -> net::Response {
    auto chat = change_chat(state, req, [](store::Chat& c) {
      c.messages.clear();
      c.pending.clear();
      // The summary and the anchor describe messages that are now gone, so they are reset in the
      // same change.
      c.history_summary.clear();
      c.history_anchor = 0;
    });
    if (!chat) return chat.error();
    return json_answer(json{{"ok", true}});
  });
}

}  // namespace qyx::api
