// The process-wide map of injected texts and the forced-item step over a queue.
#include "agent/injected_messages.hpp"

#include <utility>

namespace qyx::agent {

void InjectedMessageMap::append(std::string_view chat_id, std::string text) {
  std::lock_guard lock(mu_);
  auto& list = texts_[std::string(chat_id)];
  list.push_back(std::move(text));
  // With 21 texts the range from begin to end - 20 covers just the oldest one. The size check must
  // come first, since a shorter list would give an invalid range.
  if (list.size() > kMaxPerChat) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxPerChat));
}

bool InjectedMessageMap::has_texts(std::string_view chat_id) const {
  std::lock_guard lock(mu_);
  auto it = texts_.find(std::string(chat_id));
  return it != texts_.end() && !it->second.empty();
}

std::vector<std::string> InjectedMessageMap::take(std::string_view chat_id) {
  std::lock_guard lock(mu_);
  auto it = texts_.find(std::string(chat_id));
  if (it == texts_.end()) return {};
  // Moved out before the erase, which destroys the list; both run under one lock, so a concurrent
  // append either joins this batch or starts a new entry.
  std::vector<std::string> out = std::move(it->second);
  texts_.erase(it);
  return out;
}

InjectedMessageMap& injected_message_map() {
  static InjectedMessageMap map;
  return map;
}

std::vector<std::string> take_injected_messages(std::string_view chat_id) {
  return injected_message_map().take(chat_id);
}

std::optional<ForcedQueueItem> next_forced_queue_item(const std::vector<nlohmann::json>& items, std::size_t pos) {
  for (std::size_t i = pos; i < items.size(); ++i) {
    const auto& item = items[i];
    if (!item.is_object()) continue;
    auto force = item.find("force");
    // A missing, false or non-boolean `force`, such as 1, is passed over. With the forced item at
    // index 2, `next` is 3, where a caller can resume.
    if (force != item.end() && force->is_boolean() && force->get<bool>()) return ForcedQueueItem{item, i + 1};
  }
  return std::nullopt;
}

}  // namespace qyx::agent
