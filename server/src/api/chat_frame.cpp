/*
 * Gives the chat handlers their common steps: reading path segments, loading a chat, changing it
 * in the store and turning failures into replies. Helpers report a refusal as a ready ErrorReply,
 * either as the error of an expected or as a filled optional, so a handler only passes it on. The
 * change_chat forms all end in change_chat_if, which alone calls the store's update. Handlers wrap
 * their work in guarded to turn exceptions into replies.
 */
#include "api/chat_frame.hpp"

#include "base/project_folder.hpp"

#include <charconv>
#include <exception>

#include "base/project_folder.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_read.hpp"
#include "common/core/name_limit.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "store/chat_ops.hpp"

namespace qyx::api {

std::expected<std::string, net::ErrorReply> path_text(const net::Request& req, std::string_view name) {
  std::string_view value = req.param(name);
  if (!core::is_valid_utf8(value))
    return std::unexpected(net::error_reply(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
  return std::string(value);
}

std::expected<std::uint64_t, net::ErrorReply> path_u64(const net::Request& req, std::string_view name) {
  auto text = path_text(req, name);
  if (!text) return std::unexpected(std::move(text.error()));
  std::uint64_t v = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  // All three tests are needed for a whole number: from_chars stops at the first foreign
  // character, so "12abc" reads 12 and is caught only by ptr != end. "-1" and "+1" do not parse,
  // and 18446744073709551616 is one past the largest value and reports out of range. Leading zeros
  // pass: "007" is 7.
  if (text->empty() || ec != std::errc() || ptr != end)
    return std::unexpected(net::error_reply(
        400, "Invalid URL: Cannot parse `" + std::string(name) + "` with value `" + *text + "` to a `u64`"));
  return v;
}

net::ErrorReply chat_not_found() { return net::error_reply(404, "chat not found"); }

std::optional<net::ErrorReply> unsafe_chat_id(const std::string& id) {
  if (core::is_safe_id(id)) return std::nullopt;
  return chat_not_found();
}

std::expected<store::Chat, net::ErrorReply> chat_of(const AppState& state, const std::string& id) {
  // Answered with the same 404 as a missing chat, so the caller cannot tell a malformed id from an
  // unknown one.
  if (auto refusal = unsafe_chat_id(id)) return std::unexpected(std::move(*refusal));
  auto chat = store::load_chat(*state.store, id);
  if (!chat) return std::unexpected(chat_not_found());
  return std::move(*chat);
}

std::expected<store::Chat, net::ErrorReply> chat_of(const AppState& state, const net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  return chat_of(state, *id);
}

std::expected<store::Chat, net::ErrorReply> change_chat_if(
    const AppState& state, const std::string& id,
    const std::function<std::optional<net::ErrorReply>(store::Chat&)>& change, ListTime time) {
  if (auto refusal = unsafe_chat_id(id)) return std::unexpected(std::move(*refusal));
  // Kept outside the callback because the callback can only tell the store yes or no; the reply
  // itself has to leave by this variable.
  std::optional<net::ErrorReply> refused;
  auto r = store::update_chat_if(*state.store, id, [&](store::Chat& c) {
    refused = change(c);
    if (refused) return false;
    // Stamped after the change ran, so it replaces an updated_at that the change set itself. With
    // ListTime::Keep the value is left to the change.
    if (time == ListTime::Stamp) c.updated_at = core::now_rfc3339();
    return true;
  });
  // The store's own failure is looked at before the refusal, and only its not-found case becomes a
  // 404.
  if (!r) return std::unexpected(r.error().not_found() ? chat_not_found() : net::error_reply(500, std::move(r.error().message)));
  if (refused) return std::unexpected(std::move(*refused));
  return std::move(*r);
}

// Adapts a change that cannot refuse. It uses the default ListTime, so updated_at moves even when
// the callback altered nothing.
std::expected<store::Chat, net::ErrorReply> change_chat(const AppState& state, const std::string& id,
                                                        const std::function<void(store::Chat&)>& change) {
  return change_chat_if(state, id, [&](store::Chat& c) -> std::optional<net::ErrorReply> {
    change(c);
    return std::nullopt;
  });
}

std::expected<store::Chat, net::ErrorReply> change_chat(const AppState& state, const net::Request& req,
                                                        const std::function<void(store::Chat&)>& change) {
  auto id = path_text(req, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  return change_chat(state, *id, change);
}

nlohmann::json body_members(const net::Request& req) {
  auto v = core::parse_json(req.body);
  return v && v->is_object() ? std::move(*v) : nlohmann::json::object();
}

std::optional<net::ErrorReply> project_path_refusal(std::string_view path, bool optional) {
  // Blank means empty after trimming, so "  " also counts as no project when optional; otherwise a
  // blank path goes on to the checks below.
  if (optional && core::trim_unicode(path).empty()) return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return net::error_reply(400, "project: путь содержит NUL");
  if (auto refused = base::project_folder_refusal(path)) return net::error_reply(400, *refused);
  return std::nullopt;
}

std::optional<net::ErrorReply> name_too_long(std::string_view what, std::string_view name) {
  // Counts bytes, not characters: at a limit of 256, a name in Cyrillic, two bytes a letter in
  // UTF-8, fits up to 128 letters.
  if (name.size() <= core::kMaxNameBytes) return std::nullopt;
  return net::error_reply(400, std::string(what) + ": длиннее " + std::to_string(core::kMaxNameBytes) + " байт");
}

// An absent header is skipped, and the first one that is too long decides the answer.
std::optional<net::ErrorReply> client_names_too_long(const net::Request& req) {
  for (const char* header : {"X-QYX-Client", "X-QYX-Client-Name"})
    if (auto v = req.headers.get(header))
      if (auto bad = name_too_long(header, *v)) return bad;
  return std::nullopt;
}

std::optional<net::ErrorReply> missing_member(const net::Request& req, std::string_view key) {
  auto v = core::parse_json(req.body);
  // A key given as null counts as present, so {"key": null} passes here and is left to the
  // record's reading.
  if (!v || !v->is_object() || v->contains(key)) return std::nullopt;
  return net::error_reply(400, "missing field `" + std::string(key) + "`");
}

net::Response json_answer(const nlohmann::json& value) { return net::Response::json(200, value); }

net::Response guarded(const std::function<net::Response()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    // The catch-all below is needed for thrown values that do not derive from std::exception and
    // so carry no text to send.
    return net::error_reply(500, e.what());
  } catch (...) {
    return net::error_reply(500, "internal error");
  }
}

}  // namespace qyx::api
