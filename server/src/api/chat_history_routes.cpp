/*
 * Shortens a chat's history in two ways: by adding a summary obtained from the model, or by
 * removing repeated messages. Both store their result through change_chat, whose callback works on
 * the chat as stored at that moment and passes its count or position out through a captured local.
 */
#include "api/chat_history_routes.hpp"

#include "api/chat_frame.hpp"
#include "llm/llm_settings.hpp"
#include "runner/manual_compact.hpp"

namespace qyx::api {

using nlohmann::json;

net::Response handle_compact_chat(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto chat = chat_of(state, *id);
  if (!chat) return chat.error();
  // Refused before the model is asked, as an empty transcript gives nothing to summarize.
  if (chat->messages.empty()) return net::error_reply(400, "nothing to compact");
  return guarded([&]() -> net::Response {
    // The model is asked before the store is held; the summary then goes after the messages
    // stored by then.
    const std::string summary = runner::manual_compact_summary(
        llm::resolve_chat_llm(*chat), runner::manual_compact_transcript(chat->messages));
    std::size_t anchor = 0;
    // The chat is loaded afresh here, so messages stored while the model was answering are kept,
    // though the summary was made without them.
    auto stored = change_chat(state, *id, [&](store::Chat& c) { anchor = runner::append_compaction(c, summary); });
    if (!stored) return stored.error();
    return json_answer(json{{"anchor", anchor}, {"ok", true}, {"summary", summary}});
  });
}

net::Response handle_chat_dcp(const AppState& state, net::Request& req) {
  return guarded([&]() -> net::Response {
    std::size_t removed = 0;
    auto chat = change_chat(state, req, [&](store::Chat& c) { removed = runner::remove_repeated_messages(c); });
    if (!chat) return chat.error();
    // The message count is taken from the stored chat, after the removal.
    return json_answer(json{{"messages", chat->messages.size()}, {"ok", true}, {"removed", removed}});
  });
}

}  // namespace qyx::api
