// How the turn machinery stores a chat while the page may change it too: the turn's own fields
// from the turn's copy, every other field as stored, written only while the stored chat is still
// the one the merge read, so that no change made through the chats API between load and save
// is lost.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/chat_record.hpp"
#include "store/chat_store.hpp"

namespace qyx::runner {

enum class ResumeList {
  FromTurn,  // the turn's copy of resume_messages
  // After a stopped turn: the in-flight list the turn loop stored stays; only when the stored
  // list is empty does it become the turn's copy or, when that is empty too, the JSON forms of
  // the turn's messages.
  KeepStoredInFlight,
};

struct MergeOptions {
  ResumeList resume = ResumeList::FromTurn;
  // Asked under the store's lock; false when the generation has been superseded (unlocked, or
  // a newer one registered): nothing of the turn is written then. Empty: always current.
  std::function<bool()> still_current;
  // The send's first save also names the chat from its first message: the title is not a
  // field of the turn, so a plain merge would drop the new name.
  bool with_title = false;
  // A new message from the user: the stop of an earlier turn no longer holds, so the stored
  // resume_blocked is cleared instead of kept.
  bool unblock = false;
  // With ResumeList::FromTurn: the list stored in place of the chat's own resume_messages (the
  // running turn's conversation, without a copy of it in the chat). Must outlive the call.
  const std::vector<nlohmann::json>* resume_messages = nullptr;
};

// Turn-owned fields (messages, pending, resume_messages, history_anchor, history_summary,
// todos, state, stats, tool_packs, mcp_servers, tool_events, artifact_ledger) come from `chat`;
// resume_blocked is true when either copy has it; updated_at is now; the rest is as stored. A
// chat that is gone or unreadable is stored whole from `chat`. Fails with the store's error.
std::expected<void, std::string> merge_and_save_chat(store::ChatStore& store, const store::Chat& chat,
                                                     const MergeOptions& options = {});

// Load, change and save one chat under one hold of the store's lock, updated_at set to now: the
// changed chat, nothing when it does not exist, or the store's error when the save failed.
std::expected<std::optional<store::Chat>, std::string> update_stored_chat(
    store::ChatStore& store, const std::string& id, const std::function<void(store::Chat&)>& change);

// The JSON forms of messages, as resume_messages holds them.
std::vector<nlohmann::json> message_forms(const std::vector<store::Message>& messages);

// Appends `records`, each with `turn` set, to `events`; then keeps every "turn_stats" record in
// order, followed by the last `keep_others` of the others.
void fold_tool_events(std::vector<nlohmann::json>& events, const std::vector<nlohmann::json>& records,
                      std::uint64_t turn, std::size_t keep_others = 600);

// The index of the last message whose role is exactly "user"; 0 when there is none.
std::uint64_t turn_index(const std::vector<store::Message>& messages);

}  // namespace qyx::runner
