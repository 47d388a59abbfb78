// The store's operations on one chat: create, load, save, the in-flight save of a running turn,
// the queue of waiting prompts, and a load-change-save under one hold of the store's lock.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/chat_record.hpp"
#include "store/chat_store.hpp"
#include "store/store_error.hpp"

namespace qyx::store {

inline constexpr const char* kDefaultChatTitle = "Новый чат";

// Ids of new chats: the first 8 hex digits of a random UUID. Tests inject their own source.
using ChatIdSource = std::function<std::string()>;
std::string random_chat_id();

// A new chat's record, not stored and without id: trimmed title (or "Новый чат"), the path as
// given, now as both times, auto_tune and web_search on, stats {}.
Chat new_chat_record(std::string_view title, std::string_view project_path);

// Stores `chat` whole, messages included, under a freshly drawn id, in one transaction: the row
// is created with a plain insert, and an id that exists already is drawn again, so no stored
// chat is ever overwritten. The stored chat; an insert that fails gives the error (also
// logged): nothing was stored.
std::expected<Chat, StoreError> insert_new_chat(ChatStore& store, Chat chat, const ChatIdSource& ids = random_chat_id);

// insert_new_chat of new_chat_record(title, project_path).
std::expected<Chat, StoreError> create_chat(ChatStore& store, std::string_view title, std::string_view project_path,
                                            const ChatIdSource& ids = random_chat_id);

// The chat with its message rows (or the doc's own list when it has no rows); nothing for an
// unknown id, an unreadable doc or a failing read of the rows.
std::optional<Chat> load_chat(ChatStore& store, const std::string& id);

// The chat as load_chat gives it, but with only the message rows from its last user message
// on (all of them when it has none): what tells whether its turn can resume, without reading a
// long chat's earlier messages. Read through the lists connection.
std::optional<Chat> load_chat_tail(ChatStore& store, const std::string& id);

// Writes the row (created_at kept from the first save) and replaces the message rows, all in
// one transaction; any failing statement rolls the whole save back and logs one ERROR line.
// Returns whether the save was committed; most callers ignore it.
bool save_chat(ChatStore& store, const Chat& chat);

// Load, change and save one chat while holding the store's lock, so no other save interleaves.
// The changed chat; a NotFound error when the chat does not exist or cannot be read, a Failed
// one (also logged) when the save did not go through, and then nothing of the change was kept.
std::expected<Chat, StoreError> update_chat(ChatStore& store, const std::string& id,
                                            const std::function<void(Chat&)>& change);
// The same, but `change` may decline by returning false: then nothing is saved, *declined (when
// given) is set and the chat is returned as the change left it.
std::expected<Chat, StoreError> update_chat_if(ChatStore& store, const std::string& id,
                                               const std::function<bool(Chat&)>& change, bool* declined = nullptr);

// The store context of a running turn.
struct ChatStoreContext {
  std::string chat_id;
  ChatStorePtr store;
};

// Stores the running turn's messages in the chat's resume_messages (doc and updated_at only).
// Failures become a "resume_save_error" trace event of the chat.
void save_resume_messages(const std::optional<ChatStoreContext>& ctx, const std::vector<nlohmann::json>& messages);

// Objects {"text", "images", "force"} in queue order; the error when the read fails part-way.
std::expected<std::vector<nlohmann::json>, StoreError> load_queue(ChatStore& store, const std::string& id);
// Replaces the chat's queue; non-objects are skipped but keep their position. Returns how many
// items were written, or the database's error text.
std::expected<std::size_t, std::string> save_queue(ChatStore& store, const std::string& id,
                                                   const std::vector<nlohmann::json>& items);

// Removes the chat's forced items from its queue and returns them in queue order ({"text",
// "images", "force": true}), in one transaction under the store's lock, so an item queued
// meanwhile is never lost. Nothing is removed when any step fails.
std::vector<nlohmann::json> take_forced_queue_items(ChatStore& store, const std::string& id);

// Runs many locked operations as one transaction (one sync instead of one per save); each save
// inside still stands or falls on its own. Meant for start-up passes: it holds the lock throughout.
// An error when the closing commit fails or the work throws (the throw does not pass on): then
// the whole batch is rolled back, including the saves that reported success inside it.
std::expected<void, StoreError> in_one_transaction(ChatStore& store, const std::function<void(sqlite3*)>& work);

// Gives every stored chat to `change` and saves those it changed (it returns true for them), in
// one transaction; a chat that does not load is passed over. Returns how many saves succeeded;
// the error when the ids could not be listed or the batch as a whole failed (then none landed).
std::expected<std::size_t, StoreError> update_every_chat(ChatStore& store, const std::function<bool(Chat&)>& change);

// What a pass over many chats reads of each and writes back.
enum class PassScope {
  Whole,      // the chat is loaded and saved whole
  DocWrite,   // loaded whole; the change sets only fields the document alone holds (nothing of the
              // messages, of the row's columns or of the texts the search reads): only the
              // document is written
  DocFields,  // as DocWrite, and the change reads only such fields too: only the document is read
};

// As update_every_chat, over the chats `ids` names alone; `visited`, when given, then runs in the
// same transaction for each of them that loaded and was left as it was or saved. A chat whose
// stored document still holds its messages is loaded and saved whole whatever the scope.
std::expected<std::size_t, StoreError> update_chats(ChatStore& store, const std::vector<std::string>& ids,
                                                    const std::function<bool(Chat&)>& change,
                                                    const std::function<void(sqlite3*, const std::string& id)>& visited = {},
                                                    PassScope scope = PassScope::Whole);

// The ids of the chats that `select` (one statement, the id its first column, the text of
// `bound` as ?1 when given) picks from the store; the error when it cannot be read.
std::expected<std::vector<std::string>, StoreError> select_chat_ids(ChatStore& store, const std::string& select,
                                                                    const std::optional<std::string>& bound = std::nullopt);

// Makes the chat to store from the stored one (nothing when it is missing or unreadable); its
// messages are those of the doc alone, none for a doc this store wrote: the message rows are
// not read. Nothing stores nothing.
using ChatBuilder = std::function<std::optional<Chat>(std::optional<Chat> stored)>;

// For a save whose chat's history lives elsewhere (a running turn's): none of it is copied into
// the chat `build` makes, so none of it is held twice while the save waits its turn behind
// other chats' saves.
struct BorrowedParts {
  // The chat whose messages are stored (the built chat's own are ignored) and whose messages and
  // tool events are indexed. Must outlive the call, unchanged.
  const Chat* history = nullptr;
  // Members of the stored doc that `build` sets whatever they hold: they are not read, and the
  // stored chat it is given has their defaults.
  std::span<const std::string_view> replaced;
  // Members of the doc written by these rather than from the built chat.
  std::span<const core::MemberSource> doc_members;
};

// A load-change-save of chat `id` in which the JSON is read and written outside the store's
// lock, so that other chats' saves do not wait for it: the stored doc is read under the lock,
// `build` runs after it, and its chat is written under the lock only while the stored doc is
// still the one read; a save in between starts it over, and after a few such the whole runs
// under one hold. So `build` may run more than once and must depend only on what it is given.
// `allow`, when set, is asked under the lock right before the write; false stores nothing.
// True when the chat was written, false when `build` or `allow` declined; the error (also
// logged) when the save failed, and then nothing of it was kept. `borrowed`: see BorrowedParts.
std::expected<bool, std::string> save_over_stored(ChatStore& store, const std::string& id, const ChatBuilder& build,
                                                  const std::function<bool()>& allow = {},
                                                  const BorrowedParts& borrowed = {});

// Lower-level forms for operations that already hold the store's lock (with_db).
std::optional<Chat> load_chat_locked(sqlite3* db, const std::string& id);
bool save_chat_locked(sqlite3* db, const Chat& chat);

}  // namespace qyx::store
