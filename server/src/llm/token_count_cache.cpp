/*
 * Looks a text up in the newer generation, then the older, and counts it only when both miss.
 * Lookups and inserts take the lock briefly, while the counting between them runs without it, so
 * the counter may be called by several threads at once. Each generation stays within its byte
 * limit, so the two together hold at most twice that.
 */
#include "llm/token_count_cache.hpp"

#include "llm/tokenizer.hpp"

namespace qyx::llm {

namespace {

// What an entry costs besides its text: the node, the key's string header, the bucket.
constexpr std::size_t kEntryCharge = 96;

std::size_t charge(std::size_t text_bytes) { return text_bytes + kEntryCharge; }

}  // namespace

TokenCountCache::TokenCountCache(TextCounter count, std::size_t generation_bytes)
    : count_(std::move(count)), generation_bytes_(generation_bytes) {}

void TokenCountCache::make_room(std::size_t bytes, Generation& dropped) {
  // A full fit is allowed: with a limit of 1000 and 900 used, 100 more stays and 101 rotates.
  if (newer_.bytes + bytes <= generation_bytes_) return;
  dropped = std::move(older_);
  older_ = std::move(newer_);
  // Moving a Generation copies its byte total, so the newer one must be reset to start from zero.
  newer_ = Generation{};
}

std::size_t TokenCountCache::count(std::string_view text) {
  if (text.size() < kMinBytes) return count_ ? count_(text) : count_tokens(text);
  const Probe probe{text, std::hash<std::string_view>{}(text)};
  {
    Generation dropped;  // freed after the lock is let go
    std::lock_guard lk(mu_);
    if (auto it = newer_.map.find(probe); it != newer_.map.end()) return it->second;
    if (auto it = older_.map.find(probe); it != older_.map.end()) {
      // Taken out before make_room, which may drop the whole older generation; the node survives
      // that and moves without copying its text.
      auto node = older_.map.extract(it);
      const std::size_t n = node.mapped(), bytes = charge(node.key().text.size());
      older_.bytes -= bytes;
      make_room(bytes, dropped);
      newer_.map.insert(std::move(node));
      newer_.bytes += bytes;
      return n;
    }
  }
  const std::size_t n = count_ ? count_(text) : count_tokens(text);  // the long part, unlocked
  const std::size_t bytes = charge(text.size());
  // A text too large for an empty generation would push out the others and still break the limit.
  if (bytes > generation_bytes_) return n;
  Generation dropped;
  std::lock_guard lk(mu_);
  if (newer_.map.find(probe) == newer_.map.end()) {  // another thread may have counted it meanwhile
    make_room(bytes, dropped);
    newer_.map.emplace(Key{std::string(text), probe.hash}, n);
    newer_.bytes += bytes;
  }
  return n;
}

TextCounter TokenCountCache::counter() {
  return [this](std::string_view text) { return count(text); };
}

std::size_t TokenCountCache::size() const {
  std::lock_guard lk(mu_);
  return newer_.map.size() + older_.map.size();
}

std::size_t TokenCountCache::kept_bytes() const {
  std::lock_guard lk(mu_);
  return newer_.bytes + older_.bytes;
}

void TokenCountCache::clear() {
  // Declared before the lock, so the entries are freed after it is released.
  Generation a, b;
  std::lock_guard lk(mu_);
  a = std::move(newer_);
  b = std::move(older_);
  newer_ = Generation{};
  older_ = Generation{};
}

TokenCountCache& message_token_cache() {
  static TokenCountCache* cache = new TokenCountCache();  // never destroyed: turn threads may outlive main
  return *cache;
}

TextCounter cached_counter(TextCounter count) {
  // The process cache is never destroyed, so its counter can hold a bare pointer; a cache made
  // below needs shared ownership.
  if (!count) return message_token_cache().counter();
  auto cache = std::make_shared<TokenCountCache>(std::move(count));
  return [cache](std::string_view text) { return cache->count(text); };
}

}  // namespace qyx::llm
