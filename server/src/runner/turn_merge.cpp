#include "runner/turn_merge.hpp"

#include "common/core/json_value.hpp"
#include "common/core/time.hpp"
#include "store/chat_ops.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {
// The doc members a merged save takes from the turn's chat whatever the stored chat holds, so
// they are not read from the stored doc: those copy_turn_fields sets, then the messages and tool
// events, read where they are, and last the resume list (read when the stored one is kept).
// A member named here that the merge did not set would lose its stored value: keep the two in
// step.
constexpr std::string_view kTurnFields[] = {
    "pending",     "history_anchor", "history_summary", "todos",    "state",       "stats",
    "tool_packs",  "mcp_servers",    "artifact_ledger", "messages", "tool_events", "resume_messages"};

// The turn-owned fields that a merged save copies: its messages and tool events are read from
// the turn's chat where they are, and its resume list is written into the doc from where it is.
void copy_turn_fields(store::Chat& into, const store::Chat& from) {
  into.pending = from.pending;
  into.history_anchor = from.history_anchor;
  into.history_summary = from.history_summary;
  into.todos = from.todos;
  into.state = from.state;
  into.stats = from.stats;
  into.tool_packs = from.tool_packs;
  into.mcp_servers = from.mcp_servers;
  into.artifact_ledger = from.artifact_ledger;
}
}  // namespace

std::vector<json> message_forms(const std::vector<store::Message>& messages) {
  std::vector<json> out;
  const json arr = store::message_to_json(messages);
  if (arr.is_array())
    for (const auto& m : arr) out.push_back(m);
  return out;
}

std::expected<void, std::string> merge_and_save_chat(store::ChatStore& store, const store::Chat& chat,
                                                     const MergeOptions& options) {
  const bool keep_in_flight = options.resume == ResumeList::KeepStoredInFlight;
  // The merge itself runs outside the store's lock (it may run again when the chat was saved
  // meanwhile); only the reads and the write hold it. The messages, the tool events and the
  // turn's resume list are not copied into the merged chat but stored from where they are:
  // dozens of turns saving at once each held copies of all three while waiting for the shared
  // commit, and all three grow with the chat.
  auto build = [&](std::optional<store::Chat> stored) -> std::optional<store::Chat> {
    std::vector<json> in_flight;
    if (stored) in_flight = std::move(stored->resume_messages);
    store::Chat out = stored ? std::move(*stored) : chat;
    if (stored) {
      copy_turn_fields(out, chat);
      out.resume_blocked = options.unblock ? chat.resume_blocked : out.resume_blocked || chat.resume_blocked;
      if (options.with_title) out.title = chat.title;
    }
    if (keep_in_flight) {
      if (!in_flight.empty())
        out.resume_messages = std::move(in_flight);
      else if (chat.resume_messages.empty())
        out.resume_messages = message_forms(chat.messages);
      else
        out.resume_messages = chat.resume_messages;
    }
    out.updated_at = core::now_rfc3339();
    return out;
  };
  const std::vector<json>& resume = options.resume_messages ? *options.resume_messages : chat.resume_messages;
  auto write_list = [](core::JsonWriter& w, const std::vector<json>& list) {
    core::Codec<std::vector<json>>::write(w, list, {});
  };
  const core::MemberSource lent[] = {
      {"tool_events", [&](core::JsonWriter& w) { write_list(w, chat.tool_events); }},
      {"resume_messages", [&](core::JsonWriter& w) { write_list(w, resume); }},
  };
  // Nor is what the merge takes from `chat` read from the stored doc: the resume list a turn
  // stored there is its whole conversation.
  store::BorrowedParts borrowed;
  borrowed.history = &chat;
  borrowed.replaced = std::span(kTurnFields, std::size(kTurnFields) - (keep_in_flight ? 1 : 0));
  borrowed.doc_members = std::span(lent, keep_in_flight ? 1 : 2);
  auto saved = store::save_over_stored(store, chat.id, build, options.still_current, borrowed);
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
