// What every chat handler shares: the path segments (refused before any other work when they
// are not UTF-8), the chat lookup with its one not-found answer, a change stored under one
// hold of the store's lock, and the two answer forms.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/app_state.hpp"
#include "common/core/record_reader.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"
#include "store/chat_record.hpp"

namespace qyx::api {

// The decoded `{name}` segment; 400 "Invalid URL: Invalid UTF-8 in `name`" when its bytes are
// not UTF-8.
std::expected<std::string, net::ErrorReply> path_text(const net::Request& req, std::string_view name);

// The `{name}` segment as a whole decimal number; 400 when it is not one or does not fit.
std::expected<std::uint64_t, net::ErrorReply> path_u64(const net::Request& req, std::string_view name);

// 404 "chat not found", the same from every chat handler.
net::ErrorReply chat_not_found();

// 404 for an id that could never be a stored chat's (handlers whose store work happens
// elsewhere ask this before handing the id on).
std::optional<net::ErrorReply> unsafe_chat_id(const std::string& id);

// The stored chat of `id`. Ids end up in file names, so one that could never be a stored chat's
// is answered as an unknown chat without asking the store.
std::expected<store::Chat, net::ErrorReply> chat_of(const AppState& state, const std::string& id);

// The chat named by the path's `{id}`: the segment's refusal, else as chat_of above.
std::expected<store::Chat, net::ErrorReply> chat_of(const AppState& state, const net::Request& req);

// Load, change and save the chat under one hold of the store's lock, updated_at set to now: the
// changed chat, 404 when it is not there, 500 with the store's text when the save failed (then
// nothing of the change was kept).
std::expected<store::Chat, net::ErrorReply> change_chat(const AppState& state, const std::string& id,
                                                        const std::function<void(store::Chat&)>& change);

// Whether a change is activity in the chat, which moves its place in the list (updated_at), or
// only its keeping (a pin, a tag, a new title), which leaves the list time as it was.
enum class ListTime { Stamp, Keep };

// As change_chat, but `change` may refuse (it returns the answer): then nothing is saved and
// the refusal is answered.
std::expected<store::Chat, net::ErrorReply> change_chat_if(
    const AppState& state, const std::string& id,
    const std::function<std::optional<net::ErrorReply>(store::Chat&)>& change, ListTime time = ListTime::Stamp);

// The path's `{id}` and the change_chat of it.
std::expected<store::Chat, net::ErrorReply> change_chat(const AppState& state, const net::Request& req,
                                                        const std::function<void(store::Chat&)>& change);

// The body read as the record R, after the content-type check: the frame's 415, 400 or 422.
template <class R>
std::expected<R, net::ErrorReply> record_body(const net::Request& req) {
  return net::json_body<R>(req, [](std::string_view t) { return core::read_json_text<R>(t); });
}

// The body's members as a JSON object, for the routes where a key given as null differs from
// one left out; an empty object when the body is not one. Call after record_body succeeded.
nlohmann::json body_members(const net::Request& req);

// 400 for a project folder that is not an absolute path (a relative one would be taken against
// the server's working folder, where the index and .qyx would be written), holds a NUL, or that
// base::project_folder_refusal refuses (/, a system folder, another user's folder); the empty
// text passes when `optional` (no project given).
std::optional<net::ErrorReply> project_path_refusal(std::string_view path, bool optional = false);

// 400 "<what>: длиннее 256 байт" (core::kMaxNameBytes) for a longer name; nothing otherwise.
std::optional<net::ErrorReply> name_too_long(std::string_view what, std::string_view name);
// name_too_long for the X-QYX-Client and X-QYX-Client-Name a client names itself with.
std::optional<net::ErrorReply> client_names_too_long(const net::Request& req);

// 400 "missing field `<key>`" for a JSON object body without the route's key, which would
// otherwise read as an empty list and clear a setting; nothing for any other body (the record's
// own reading answers that).
std::optional<net::ErrorReply> missing_member(const net::Request& req, std::string_view key);

// 200 with the value as JSON.
net::Response json_answer(const nlohmann::json& value);

// Runs a handler's work; anything thrown inside becomes a 500 with its text, never a lost
// connection.
net::Response guarded(const std::function<net::Response()>& work);

// The whole frame of a change route with a request record R: the path's id, the body, then
// `change(chat, body)` on the chat as stored now (void, or an optional refusal that saves
// nothing), and 200 with `answer(stored chat, body)`.
template <class R, class Change, class Answer>
net::Response change_from_body(const AppState& state, net::Request& req, Change change, Answer answer,
                               ListTime time = ListTime::Stamp) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto body = record_body<R>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    auto chat = change_chat_if(state, *id, [&](store::Chat& c) -> std::optional<net::ErrorReply> {
      if constexpr (std::is_void_v<decltype(change(c, *body))>) {
        change(c, *body);
        return std::nullopt;
      } else {
        return change(c, *body);
      }
    }, time);
    if (!chat) return chat.error();
    return json_answer(answer(*chat, *body));
  });
}

}  // namespace qyx::api
