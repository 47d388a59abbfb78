// Texts injected into a chat's running turn, kept per chat until the turn's next round head takes
// them, and the step over a chat's queue that picks its forced items.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qyx::agent {

// Chat id to the texts injected into the chat's running turn, oldest first. Thread-safe: each
// call holds the one lock for one append or one removal.
class InjectedMessageMap {
 public:
  InjectedMessageMap() = default;
  InjectedMessageMap(const InjectedMessageMap&) = delete;
  InjectedMessageMap& operator=(const InjectedMessageMap&) = delete;

  // A chat's list keeps at most this many texts; the oldest go first.
  static constexpr std::size_t kMaxPerChat = 20;

  // Adds the text at the end of the chat's list, creating the entry when needed, and drops the
  // oldest texts beyond kMaxPerChat.
  void append(std::string_view chat_id, std::string text);
  // Whether the chat has texts waiting.
  bool has_texts(std::string_view chat_id) const;
  // Removes the chat's entry and returns its texts; [] when there is none.
  std::vector<std::string> take(std::string_view chat_id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> texts_;
};

// The one map of the process, created empty at its first use.
InjectedMessageMap& injected_message_map();

// injected_message_map().take(chat_id).
std::vector<std::string> take_injected_messages(std::string_view chat_id);

struct ForcedQueueItem {
  nlohmann::json item;  // a copy
  std::size_t next;     // the position after it
};

// From `pos` on, the first queue item whose `force` member is the JSON value true; nothing when
// the list ends first.
std::optional<ForcedQueueItem> next_forced_queue_item(const std::vector<nlohmann::json>& items, std::size_t pos);

}  // namespace qyx::agent
