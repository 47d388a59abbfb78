// The store's read views over all chats: the id list, the live and archived chat lists (one
// ChatSummary per chat) and the count of chats with an unfinished turn. The two chat lists read
// through the store's lists connection, never taking the writer's lock; the others take the
// store's lock for their one statement. A statement that fails, also part-way, gives the error,
// never a shortened list.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/core/json_write.hpp"
#include "store/chat_store.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace qyx::store {

struct ChatSummary {
  std::string id;
  std::string title;
  std::string parent_id;  // empty for a top-level chat
  std::string updated_at;
  std::string project_path;
  std::uint64_t msg_count = 0;
  bool pinned = false;
  std::string tag;

  bool operator==(const ChatSummary&) const = default;
};

// Every chat id, in the order the database returns them.
std::expected<std::vector<std::string>, StoreError> list_chat_ids(ChatStore& store);

// Chats that are not archived: pinned first, then the greatest updated_at text first.
std::expected<std::vector<ChatSummary>, StoreError> list_chats(ChatStore& store);

// Archived chats, greatest updated_at text first (pinning plays no part).
std::expected<std::vector<ChatSummary>, StoreError> list_archived_chats(ChatStore& store);

// Chats whose pending turn text is set and not empty.
std::expected<std::size_t, StoreError> count_pending_chats(ChatStore& store);

// The eight keys id, msg_count, parent_id, pinned, project_path, tag, title, updated_at.
nlohmann::json chat_summary_to_json(const ChatSummary& s);

// Writes the same object as chat_summary_to_json straight to text (the live list of thousands
// of chats builds no JSON value), with "active" as its first key when `active` is given.
void write_chat_summary(core::JsonWriter& w, const ChatSummary& s, std::optional<bool> active = std::nullopt);

// Reads the rows of a list statement whose columns are id, title, project, updated_at, message
// count, pinned, tag, parent_id. A row lacking one of the first five is left out; an unreadable
// pinned counts as false, an unreadable tag or parent_id as "". A statement that did not
// prepare or a failing step gives the error.
std::expected<std::vector<ChatSummary>, StoreError> read_chat_summaries(Stmt& st);

}  // namespace qyx::store
