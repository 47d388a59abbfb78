/*
 * Creates a chat in up to two store writes. The first stores it with its title and project; the
 * second binds it to the active profile, if there is one and the environment leaves the choice
 * open. The reply is the chat as last stored, so the page sees the binding at once.
 */
#include "api/chat_create_routes.hpp"

#include <string>

#include "agent/assist_text.hpp"
#include "api/chat_frame.hpp"
#include "common/core/env.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "llm/profile_store.hpp"
#include "store/chat_ops.hpp"

namespace qyx::api {

// Both fields may be missing; an empty project path is accepted.
struct CreateReq {
  std::string title;
  std::string project_path;
};

}  // namespace qyx::api

namespace qyx::core {
inline constexpr FieldOps kCreateReqFields[] = {
    field<&api::CreateReq::title>("title"),
    field<&api::CreateReq::project_path>("project_path"),
};
template <>
struct RecordTraits<api::CreateReq> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"CreateReq", kCreateReqFields};
    return s;
  }
};
}  // namespace qyx::core

namespace qyx::api {
namespace {

// Unset, empty and whitespace-only variables all count as blank.
bool env_blank(const char* name) {
  auto v = core::env_get(name);
  return !v || core::trim_unicode(*v).empty();
}

// A server started with an endpoint of its own keeps new chats on it: they follow the global
// settings instead of a profile.
bool environment_names_endpoint() { return !env_blank("QYX_LLM_API_BASE") || !env_blank("QYX_LLM_API_KEY"); }

}  // namespace

net::Response handle_create_chat(const AppState& state, net::Request& req) {
  auto body = net::json_body<CreateReq>(req, [](std::string_view t) { return core::read_json_text<CreateReq>(t); });
  if (!body) return body.error();
  // Unquoted before the check, so the path that is judged is the very one that is stored.
  const std::string project = assist::unquote_arg(body->project_path);
  if (auto bad = project_path_refusal(project, true)) return *bad;
  return guarded([&]() -> net::Response {
    auto created = store::create_chat(*state.store, body->title, project);
    if (!created) return net::error_reply(500, created.error().message);
    store::Chat chat = std::move(*created);
    if (!environment_names_endpoint() && chat.llm_profile.empty()) {
      // With no active profile the chat stays unbound and is returned as created.
      if (auto profile = llm::active_llm_profile()) {
        // Not through change_chat: the binding leaves updated_at as created.
        auto bound = store::update_chat(*state.store, chat.id, [&](store::Chat& c) {
          c.llm_profile = profile->name;
          // Name and settings are written in one update, so a stored chat never has the new name
          // with an older snapshot.
          c.llm_snapshot = llm::profile_to_json(*profile);
        });
        if (!bound) return net::error_reply(500, bound.error().message);
        chat = std::move(*bound);
      }
    }
    return json_answer(store::chat_to_json(chat));
  });
}

}  // namespace qyx::api
