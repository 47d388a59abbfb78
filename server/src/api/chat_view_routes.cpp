#include "api/chat_view_routes.hpp"

#include <algorithm>

#include "api/chat_frame.hpp"
#include "llm/context_probe.hpp"
#include "llm/llm_settings.hpp"
#include "runner/resume.hpp"
#include "runner/unsaved_answers.hpp"
#include "store/chat_ops.hpp"

namespace qyx::api {

using nlohmann::json;

namespace {

// As chat_of, with only the messages from the last user message on.
std::expected<store::Chat, net::ErrorReply> chat_tail_of(const AppState& state, const net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto refusal = unsafe_chat_id(*id)) return std::unexpected(std::move(*refusal));
  auto chat = store::load_chat_tail(*state.store, *id);
  if (!chat) return std::unexpected(chat_not_found());
  return std::move(*chat);
}

}  // namespace

bool view_can_resume(const store::Chat& chat, bool active) { return !active && runner::resume_has_work(chat); }

net::Response handle_get_chat(const AppState& state, net::Request& req) {
  auto chat = chat_of(state, req);
  if (!chat) return chat.error();
  return guarded([&]() -> net::Response {
    const bool active = state.generations && state.generations->contains(chat->id);
    json view = store::chat_to_json(*chat);
    view["active"] = active;
    view["can_resume"] = view_can_resume(*chat, active);
    view["unsaved_answer"] = runner::unsaved_answer_view(chat->id);
    if (view["stats"].is_object()) view["stats"]["ctx_limit"] = llm::probed_context_size(llm::resolve_chat_llm(*chat));
    return json_answer(view);
  });
}

net::Response handle_get_chat_meta(const AppState& state, net::Request& req) {
  // The view needs the chat's last turn only: a long chat's messages are not read.
  auto chat = chat_tail_of(state, req);
  if (!chat) return chat.error();
  return guarded([&]() -> net::Response {
    const bool active = state.generations && state.generations->contains(chat->id);
    return json_answer(json{{"active", active},
                            {"can_resume", view_can_resume(*chat, active)},
                            {"id", chat->id},
                            {"pending", chat->pending},
                            // With can_resume: the user paused the turn (continue only when asked).
                            {"resume_blocked", chat->resume_blocked},
                            {"stats", chat->stats},
                            {"super_mode", chat->super_mode},
                            {"title", chat->title},
                            {"todos", chat->todos},
                            // Not null: the last turn's answer could not be stored (never resumed by itself).
                            {"unsaved_answer", runner::unsaved_answer_view(chat->id)},
                            {"updated_at", chat->updated_at},
                            {"yolo_enabled", chat->yolo_enabled}});
  });
}

}  // namespace qyx::api
