/*
 * Remembers token counts by text, so a long text met again need not be recounted. The memo and the
 * counters it hands out share one state; a mutex guards its map, while the counting function
 * itself may run in several threads at once.
 */
#include "agent/count_memo.hpp"

#include <mutex>

namespace qyx::agent {

namespace {
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

struct CountMemo::State {
  TokenCounter count;
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> counts;
  std::size_t kept_bytes = 0;

  std::size_t get(std::string_view text) {
    if (text.size() < kMinBytes) return count(text);
    {
      std::lock_guard lock(mutex);
      if (auto it = counts.find(text); it != counts.end()) return it->second;
    }
    const std::size_t n = count(text);  // outside the lock: counting is the long part
    std::lock_guard lock(mutex);
    if (kept_bytes + text.size() > kMaxKeptBytes) {
      counts.clear();
      kept_bytes = 0;
    }
    // Two threads may have counted the same text; the second emplace then fails and its bytes are
    // not added twice.
    if (text.size() <= kMaxKeptBytes && counts.emplace(std::string(text), n).second) kept_bytes += text.size();
    return n;
  }
};

CountMemo::CountMemo(TokenCounter count) : state_(std::make_shared<State>()) { state_->count = std::move(count); }

std::size_t CountMemo::operator()(std::string_view text) { return state_->get(text); }

TokenCounter CountMemo::counter() const {
  // Holding the shared state keeps the counter usable after the memo is gone.
  return [state = state_](std::string_view text) { return state->get(text); };
}

}  // namespace qyx::agent
