// Token counts of message texts remembered by content, so that a long chat is not counted
// again on every send. Keyed by the text's FNV-1a 64 fingerprint and length (a collision can
// only misjudge one budget estimate, never a request); bounded, cleared whole when full.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "agent/trim_messages.hpp"

namespace qyx::runner {

class TokenCountCache {
 public:
  explicit TokenCountCache(std::size_t max_entries = 200000) : max_(max_entries) {}
  TokenCountCache(const TokenCountCache&) = delete;
  TokenCountCache& operator=(const TokenCountCache&) = delete;

  // The remembered count, else `count(text)` remembered. Thread-safe; counting runs unlocked.
  std::size_t count(std::string_view text, const agent::TokenCounter& count);
  // A counter over this cache and `count` (llm::count_tokens when empty).
  agent::TokenCounter counter(agent::TokenCounter count = {});
  std::size_t size() const;
  void clear();

 private:
  struct Key {
    std::uint64_t hash;
    std::size_t length;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(k.hash ^ (k.length * 0x9e3779b97f4a7c15ULL)); }
  };
  std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<Key, std::size_t, KeyHash> map_;
};

// The process's cache of message counts.
TokenCountCache& message_token_cache();

}  // namespace qyx::runner
