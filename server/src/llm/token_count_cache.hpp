// Token counts of texts remembered by their content, so that a message is counted once however
// often it is weighed: the send preparation's history pick, then every round's context guard,
// trim and usage estimate of the turn that follows, all ask again for the same unchanged texts.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qyx::llm {

using TextCounter = std::function<std::size_t(std::string_view)>;

// Keyed by the text itself: the bytes are kept and compared on every hit, so an edited or
// trimmed text is counted anew and two texts never share a count. Texts shorter than kMinBytes
// are counted each time (that costs less than keeping them). Bounded in bytes by two
// generations: when the newer one is full the older is dropped and the newer takes its place;
// a hit in the older moves its entry to the newer, so the texts every round asks for stay.
// Thread-safe; hashing and counting run outside the lock.
class TokenCountCache {
 public:
  static constexpr std::size_t kMinBytes = 64;
  static constexpr std::size_t kGenerationBytes = std::size_t(32) << 20;

  // `count` (empty: count_tokens) makes the counts this cache keeps.
  explicit TokenCountCache(TextCounter count = {}, std::size_t generation_bytes = kGenerationBytes);
  TokenCountCache(const TokenCountCache&) = delete;
  TokenCountCache& operator=(const TokenCountCache&) = delete;

  // The remembered count of `text`, else its count, remembered.
  std::size_t count(std::string_view text);
  std::size_t operator()(std::string_view text) { return count(text); }
  // A counter answering through this cache, which must outlive it.
  TextCounter counter();

  std::size_t size() const;        // texts kept
  std::size_t kept_bytes() const;  // their bytes, with a fixed charge per entry
  void clear();

 private:
  struct Key {
    std::string text;
    std::size_t hash;
  };
  struct Probe {
    std::string_view text;
    std::size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return k.hash; }
    std::size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct KeyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
    }
  };
  using Map = std::unordered_map<Key, std::size_t, KeyHash, KeyEq>;
  struct Generation {
    Map map;
    std::size_t bytes = 0;
  };

  // Under the lock: room for `bytes` more in the newer generation; the dropped older one is
  // handed to `dropped`, to be freed after the lock is let go.
  void make_room(std::size_t bytes, Generation& dropped);

  TextCounter count_;
  std::size_t generation_bytes_;
  mutable std::mutex mu_;
  Generation newer_, older_;
};

// The process's cache of count_tokens counts, shared by the send preparation and every turn.
TokenCountCache& message_token_cache();

// The counter a turn weighs its messages with: the process cache when `count` is empty, else a
// cache of its own over `count` (a stand-in's counts never reach the process cache), owned by the
// counter and its copies.
TextCounter cached_counter(TextCounter count = {});

}  // namespace qyx::llm
