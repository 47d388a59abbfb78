/*
 * Keeps a chat's waiting prompts and passes extra messages to its turn. The queue is read and
 * replaced as a whole in the store, while an injected message is appended to a shared map in
 * memory under the chat's id. Both writing handlers need an existing chat; reading the queue does
 * not.
 */
#include "api/chat_queue_routes.hpp"

#include <string>
#include <vector>

#include "agent/injected_messages.hpp"
#include "api/chat_frame.hpp"
#include "common/core/strings.hpp"
#include "store/chat_ops.hpp"

namespace qyx::api {

struct QueuePut {
  // Items stay raw JSON: the handler checks how many there are and leaves their form to
  // save_queue.
  std::vector<nlohmann::json> items;
};
struct InjectReq {
  std::string text;
  std::vector<std::string> images;
};

}  // namespace qyx::api

namespace qyx::core {
inline constexpr FieldOps kQueuePutFields[] = {field<&api::QueuePut::items>("items")};
inline constexpr RecordSpec kQueuePutSpec{"QueuePut", kQueuePutFields};
template <>
struct RecordTraits<api::QueuePut> : RecordOf<kQueuePutSpec> {};

inline constexpr FieldOps kInjectReqFields[] = {
    field<&api::InjectReq::text>("text"),
    field<&api::InjectReq::images>("images"),
};
inline constexpr RecordSpec kInjectReqSpec{"InjectReq", kInjectReqFields};
template <>
struct RecordTraits<api::InjectReq> : RecordOf<kInjectReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxQueueItems = 200;
constexpr std::size_t kMaxInjectChars = 200'000;
constexpr std::size_t kMaxInjectImages = 8;

}  // namespace

net::Response handle_get_chat_queue(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  return guarded([&]() -> net::Response {
    // An id that could never be a chat's has no queue rows.
    std::vector<json> items;
    if (!unsafe_chat_id(*id)) {
      auto stored = store::load_queue(*state.store, *id);
      if (!stored) return net::error_reply(500, stored.error().message);
      items = std::move(*stored);
    }
    return json_answer(json{{"chat", *id}, {"items", std::move(items)}});
  });
}

net::Response handle_put_chat_queue(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto body = record_body<QueuePut>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    auto chat = chat_of(state, *id);
    if (!chat) return chat.error();
    // Exactly 200 items pass. The check comes before the save, so a longer list leaves the stored
    // queue untouched.
    if (body->items.size() > kMaxQueueItems) return net::error_reply(400, "queue too large (max 200)");
    auto count = store::save_queue(*state.store, *id, body->items);
    if (!count) return net::error_reply(500, std::move(count.error()));
    return json_answer(json{{"count", *count}, {"ok", true}});
  });
}

net::Response handle_inject_message(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto body = record_body<InjectReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    auto chat = chat_of(state, *id);
    if (!chat) return chat.error();
    // Trimmed before the empty check, so a text of spaces with no images is refused.
    std::string text(core::trim_unicode(body->text));
    if (text.empty() && body->images.empty()) return net::error_reply(400, "empty inject");
    // The limit is applied before the image links are added, so a text of exactly 200000
    // characters may still gain eight links and end up longer.
    if (core::utf8_length(text) > kMaxInjectChars) return net::error_reply(400, "inject too large");
    // Images past the eighth are dropped without an error: ten sent give eight links. With an
    // empty text the message starts with the line break of its first link.
    for (std::size_t i = 0; i < body->images.size() && i < kMaxInjectImages; ++i)
      text += "\n![изображение](" + body->images[i] + ")";
    // Held by reference: text appended to a copy would not reach the turn.
    auto& map = agent::injected_message_map();
    map.append(chat->id, std::move(text));
    // Asked after the append, so a turn that has taken the text in between makes this false for a
    // message that was accepted.
    return json_answer(json{{"inject", true}, {"ok", true}, {"pending", map.has_texts(chat->id)}});
  });
}

}  // namespace qyx::api
