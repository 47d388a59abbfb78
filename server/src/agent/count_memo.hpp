// Token counts of the texts a turn has counted, so that a message is counted once a turn
// however many rounds weigh it: the context guard, the trim and their estimates all ask again
// for the same unchanged texts each round.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/trim_messages.hpp"

namespace qyx::agent {

// Keyed by the text itself, so an edited or trimmed message is counted anew. Short texts are
// counted each time (that costs less than keeping them); the kept texts are bounded in bytes,
// and dropped all at once when full. Safe to share between threads.
class CountMemo {
 public:
  static constexpr std::size_t kMinBytes = 64;
  static constexpr std::size_t kMaxKeptBytes = std::size_t(256) << 20;

  explicit CountMemo(TokenCounter count);
  std::size_t operator()(std::string_view text);
  // A counter that answers through this memo; it shares the memo's state.
  TokenCounter counter() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qyx::agent
