/*
 * Reads and changes single properties of a stored chat: title, pin, tag, the two run modes and the
 * board. Most setters hand change_from_body two lambdas, one that edits the chat and one that
 * builds the reply from the edited chat or the body. The board has its own path, since its body is
 * free-form JSON that must be judged before it is stored. The getters only load the chat and
 * answer from it.
 */
#include "api/chat_edit_routes.hpp"

#include <optional>
#include <string>

#include "api/chat_frame.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"

namespace qyx::api {

struct RenameReq {
  std::string title;
};
struct PinReq {
  bool pinned = false;
};
struct TagReq {
  std::string tag;
};
struct YoloReq {
  bool enabled = false;
};
// A missing path and a blank one differ: the first keeps the stored path, the second resets it to
// the chat's project.
struct SuperReq {
  bool enabled = false;
  std::optional<std::string> project_path;  // null or absent: keep
};

}  // namespace qyx::api

namespace qyx::core {
inline constexpr FieldOps kRenameReqFields[] = {required<&api::RenameReq::title>("title")};
inline constexpr RecordSpec kRenameReqSpec{"RenameReq", kRenameReqFields};
template <>
struct RecordTraits<api::RenameReq> : RecordOf<kRenameReqSpec> {};

inline constexpr FieldOps kPinReqFields[] = {required<&api::PinReq::pinned>("pinned")};
inline constexpr RecordSpec kPinReqSpec{"PinReq", kPinReqFields};
template <>
struct RecordTraits<api::PinReq> : RecordOf<kPinReqSpec> {};

inline constexpr FieldOps kTagReqFields[] = {required<&api::TagReq::tag>("tag")};
inline constexpr RecordSpec kTagReqSpec{"TagReq", kTagReqFields};
template <>
struct RecordTraits<api::TagReq> : RecordOf<kTagReqSpec> {};

inline constexpr FieldOps kYoloReqFields[] = {required<&api::YoloReq::enabled>("enabled")};
inline constexpr RecordSpec kYoloReqSpec{"YoloReq", kYoloReqFields};
template <>
struct RecordTraits<api::YoloReq> : RecordOf<kYoloReqSpec> {};

inline constexpr FieldOps kSuperReqFields[] = {
    required<&api::SuperReq::enabled>("enabled"),
    field<&api::SuperReq::project_path>("project_path"),
};
inline constexpr RecordSpec kSuperReqSpec{"SuperReq", kSuperReqFields};
template <>
struct RecordTraits<api::SuperReq> : RecordOf<kSuperReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;

namespace {

constexpr std::size_t kTagChars = 24;

// Only a reply for chats whose board is still null; reading it stores nothing.
json default_board() {
  return json{{"cards", json::array()},
              {"columns", json::array({json{{"id", "todo"}, {"title", "Todo"}},
                                       json{{"id", "doing"}, {"title", "В работе"}},
                                       json{{"id", "done"}, {"title", "Готово"}}})}};
}

}  // namespace

// The reply takes the title from the chat, so the caller sees it trimmed. Like pin and tag, this
// passes ListTime::Keep; the mode setters leave that argument at its default.
net::Response handle_rename_chat(const AppState& state, net::Request& req) {
  return change_from_body<RenameReq>(
      state, req, [](store::Chat& c, const RenameReq& b) { c.title = std::string(core::trim_unicode(b.title)); },
      [](const store::Chat& c, const RenameReq&) { return json{{"ok", true}, {"title", c.title}}; }, ListTime::Keep);
}

net::Response handle_pin_chat(const AppState& state, net::Request& req) {
  return change_from_body<PinReq>(
      state, req, [](store::Chat& c, const PinReq& b) { c.pinned = b.pinned; },
      [](const store::Chat&, const PinReq& b) { return json{{"ok", true}, {"pinned", b.pinned}}; }, ListTime::Keep);
}

// Trimmed first, then cut, so leading spaces do not use up the 24 characters: two spaces and 30
// letters leave the first 24 letters. The cut counts characters, not bytes, which keeps Cyrillic
// text whole.
net::Response handle_tag_chat(const AppState& state, net::Request& req) {
  return change_from_body<TagReq>(
      state, req,
      [](store::Chat& c, const TagReq& b) { c.tag = std::string(core::utf8_prefix(core::trim_unicode(b.tag), kTagChars)); },
      [](const store::Chat& c, const TagReq&) { return json{{"ok", true}, {"tag", c.tag}}; }, ListTime::Keep);
}

// Here "enabled" is the yolo flag and super mode has its own key; in the super mode answers
// "enabled" means super mode.
net::Response handle_get_yolo(const AppState& state, net::Request& req) {
  auto chat = chat_of(state, req);
  if (!chat) return chat.error();
  return json_answer(json{{"enabled", chat->yolo_enabled}, {"super", chat->super_mode}});
}

net::Response handle_set_yolo(const AppState& state, net::Request& req) {
  return change_from_body<YoloReq>(
      state, req, [](store::Chat& c, const YoloReq& b) { c.yolo_enabled = b.enabled; },
      [](const store::Chat&, const YoloReq& b) { return json{{"enabled", b.enabled}, {"ok", true}}; });
}

net::Response handle_get_super_mode(const AppState& state, net::Request& req) {
  auto chat = chat_of(state, req);
  if (!chat) return chat.error();
  return json_answer(json{{"enabled", chat->super_mode}, {"project_path", chat->super_project_path}});
}

net::Response handle_set_super_mode(const AppState& state, net::Request& req) {
  return change_from_body<SuperReq>(
      state, req,
      [](store::Chat& c, const SuperReq& b) {
        c.super_mode = b.enabled;
        if (b.project_path) c.super_project_path = std::string(core::trim_unicode(*b.project_path));
        // Runs after the new path is applied and also when the mode is switched off. With project
        // /a and stored path /b, a missing path keeps /b, while a path of spaces is trimmed to
        // nothing and becomes /a.
        if (core::trim_unicode(c.super_project_path).empty()) c.super_project_path = c.project_path;
      },
      [](const store::Chat& c, const SuperReq&) {
        return json{{"enabled", c.super_mode}, {"ok", true}, {"project_path", c.super_project_path}};
      });
}

net::Response handle_get_kanban(const AppState& state, net::Request& req) {
  auto chat = chat_of(state, req);
  if (!chat) return chat.error();
  // Null means no board was ever put; a stored board is returned as it is, even with no cards.
  return json_answer(chat->kanban.is_null() ? default_board() : chat->kanban);
}

net::Response handle_put_kanban(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  // Text that is not JSON is refused here, before the chat is looked up; the shape of the board is
  // judged later, inside the change.
  auto board = net::json_value_body(req);
  if (!board) return board.error();
  return guarded([&]() -> net::Response {
    // The chat is looked up before the board is judged: an unknown chat is 404 whatever the body.
    auto chat = change_chat_if(state, *id, [&](store::Chat& c) -> std::optional<net::ErrorReply> {
      // The order of the tests matters: keys may only be looked up in an object, and the non-const
      // [] would insert a null "cards" if contains had not ruled that out. Columns are not
      // checked.
      if (!board->is_object() || !board->contains("cards") || !(*board)["cards"].is_array())
        return net::error_reply(400, "boards must have cards[]");
      // Moves the board out of the request, so the callback relies on running at most once.
      c.kanban = std::move(*board);
      return std::nullopt;
    });
    if (!chat) return chat.error();
    return json_answer(json{{"ok", true}});
  });
}

}  // namespace qyx::api
