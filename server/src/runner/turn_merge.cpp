#include "runner/turn_merge.hpp"

#include "common/core/json_value.hpp"
#include "common/core/time.hpp"
#include "store/chat_ops.hpp"

namespace qyx::runner {

using nlohmann::json;

void copy_turn_fields(store::Chat& into, const store::Chat& from) {
  into.messages = from.messages;
  into.pending = from.pending;
  into.resume_messages = from.resume_messages;
  into.history_anchor = from.history_anchor;
  into.history_summary = from.history_summary;
  into.todos = from.todos;
  into.state = from.state;
  into.stats = from.stats;
  into.tool_packs = from.tool_packs;
  into.mcp_servers = from.mcp_servers;
  into.tool_events = from.tool_events;
  into.artifact_ledger = from.artifact_ledger;
}

std::vector<json> message_forms(const std::vector<store::Message>& messages) {
  std::vector<json> out;
  const json arr = store::message_to_json(messages);
  if (arr.is_array())
    for (const auto& m : arr) out.push_back(m);
  return out;
}

std::expected<void, std::string> merge_and_save_chat(store::ChatStore& store, const store::Chat& chat,
                                                     const MergeOptions& options) {
  // The merge itself runs outside the store's lock (it may run again when the chat was saved
  // meanwhile); only the reads and the write hold it.
  auto build = [&](std::optional<store::Chat> stored) -> std::optional<store::Chat> {
    std::vector<json> in_flight;
    if (stored) in_flight = std::move(stored->resume_messages);
    store::Chat out = stored ? std::move(*stored) : chat;
    if (stored) {
      copy_turn_fields(out, chat);
      out.resume_blocked = options.unblock ? chat.resume_blocked : out.resume_blocked || chat.resume_blocked;
      if (options.with_title) out.title = chat.title;
    }
    if (options.resume == ResumeList::FromTurn && options.resume_messages) out.resume_messages = *options.resume_messages;
    if (options.resume == ResumeList::KeepStoredInFlight) {
      if (!in_flight.empty())
        out.resume_messages = std::move(in_flight);
      else if (chat.resume_messages.empty())
        out.resume_messages = message_forms(chat.messages);
    }
    out.updated_at = core::now_rfc3339();
    return out;
  };
  auto saved = store::save_over_stored(store, chat.id, build, options.still_current);
  if (!saved) return std::unexpected(std::string("chat save failed: ") + chat.id);
  return {};
}

std::expected<std::optional<store::Chat>, std::string> update_stored_chat(
    store::ChatStore& store, const std::string& id, const std::function<void(store::Chat&)>& change) {
  auto r = store::update_chat(store, id, [&](store::Chat& c) {
    change(c);
    c.updated_at = core::now_rfc3339();
  });
  if (r) return std::optional<store::Chat>(std::move(*r));
  if (r.error().not_found()) return std::optional<store::Chat>();
  return std::unexpected(r.error().message);
}

void fold_tool_events(std::vector<json>& events, const std::vector<json>& records, std::uint64_t turn,
                      std::size_t keep_others) {
  for (json r : records) {
    if (r.is_object()) r["turn"] = turn;
    events.push_back(std::move(r));
  }
  std::vector<json> stats, others;
  for (auto& e : events) (core::string_member(e, "kind") == "turn_stats" ? stats : others).push_back(std::move(e));
  const std::size_t skip = others.size() > keep_others ? others.size() - keep_others : 0;
  events = std::move(stats);
  events.insert(events.end(), std::make_move_iterator(others.begin() + static_cast<std::ptrdiff_t>(skip)),
                std::make_move_iterator(others.end()));
}

std::uint64_t turn_index(const std::vector<store::Message>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == "user") return i;
  return 0;
}

}  // namespace qyx::runner
