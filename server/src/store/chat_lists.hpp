// The store's read views over all chats: the id list, the live and archived chat lists (one
// ChatSummary per chat) and the count of chats with an unfinished turn. Each call takes the
// store's lock for its one statement; failures give an empty list or 0.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/chat_store.hpp"
#include "store/sqlite.hpp"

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
std::vector<std::string> list_chat_ids(ChatStore& store);

// Chats that are not archived: pinned first, then the greatest updated_at text first.
std::vector<ChatSummary> list_chats(ChatStore& store);

// Archived chats, greatest updated_at text first (pinning plays no part).
std::vector<ChatSummary> list_archived_chats(ChatStore& store);

// Chats whose pending turn text is set and not empty; 0 on any failure.
std::size_t count_pending_chats(ChatStore& store);

// The eight keys id, msg_count, parent_id, pinned, project_path, tag, title, updated_at.
nlohmann::json chat_summary_to_json(const ChatSummary& s);

// Reads the rows of a list statement whose columns are id, title, project, updated_at, message
// count, pinned, tag, parent_id. A row lacking one of the first five is left out; an unreadable
// pinned counts as false, an unreadable tag or parent_id as "". A failing step ends the list.
std::vector<ChatSummary> read_chat_summaries(Stmt& st);

}  // namespace qyx::store
