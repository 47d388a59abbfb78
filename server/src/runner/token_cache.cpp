/*
 * Looks a text up under the mutex and, on a miss, counts it and stores the result under a second
 * lock.
 */
#include "runner/token_cache.hpp"

#include "common/core/hash.hpp"
#include "llm/tokenizer.hpp"

namespace qyx::runner {

std::size_t TokenCountCache::count(std::string_view text, const agent::TokenCounter& count) {
  // The key leaves out the counter, so one cache must serve counters that agree.
  const Key key{core::fnv1a64(text), text.size()};
  {
    std::lock_guard lk(mu_);
    if (auto it = map_.find(key); it != map_.end()) return it->second;
  }
  const std::size_t n = count ? count(text) : llm::count_tokens(text);
  std::lock_guard lk(mu_);
  if (map_.size() >= max_) map_.clear();
  // If two threads miss the same text together, both count and emplace keeps the first entry.
  map_.emplace(key, n);
  return n;
}

// The returned callable holds `this`, so the cache must outlive it.
agent::TokenCounter TokenCountCache::counter(agent::TokenCounter count) {
  return [this, count = std::move(count)](std::string_view text) { return this->count(text, count); };
}

std::size_t TokenCountCache::size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

void TokenCountCache::clear() {
  std::lock_guard lk(mu_);
  map_.clear();
}

TokenCountCache& message_token_cache() {
  static TokenCountCache* cache = new TokenCountCache();  // never destroyed: turn threads may outlive main
  return *cache;
}

}  // namespace qyx::runner
