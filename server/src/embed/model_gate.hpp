// What the server knows of the embedding model without asking for it: not tried yet, being
// loaded, loaded, or not available after a failed load until its next try. A failed load is
// tried again after a pause that starts at a minute and doubles up to an hour, or at once after
// reset() (the restart route, the page's button). One attempt runs at a time: callers that may
// wait share its outcome, callers that must not wait (a turn's recall) are told at once why.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace qyx::embed {

enum class ModelState { Unknown, Loading, Ready, Unavailable };

struct ModelAvailability {
  ModelState state = ModelState::Unknown;
  std::string reason;  // the last failed load's text
  std::chrono::steady_clock::time_point next_try{};
  std::chrono::system_clock::time_point next_try_wall{};
  std::uint32_t failures = 0;
};

// What a caller may do now.
enum class Admission {
  Go,        // the model is loaded: call it
  Attempt,   // this caller makes the load attempt and reports its outcome
  Refused,   // not available (refusal says why)
};

struct Pass {
  Admission admission;
  std::string refusal;
};

class ModelGate {
 public:
  // A caller that may wait: waits while another attempt runs, then Go, Attempt or Refused.
  Pass enter_waiting();
  // A caller that never waits: Go when loaded, else Refused; `start_attempt` is set when an
  // attempt is due, and the caller then owns it (runs it elsewhere and reports).
  Pass enter_now(bool& start_attempt);
  // The outcome of an Attempt, or of a Go call (`model_failed`: the model could not be loaded).
  void report(bool attempt, bool ok, bool model_failed, const std::string& reason);
  // Forgets the failures: the next caller attempts at once.
  void reset();
  ModelAvailability snapshot() const;
  bool loaded() const;

  // The pause after the first failure; each further one doubles it, up to kMostDelay.
  std::atomic<std::int64_t> first_delay_ms{60'000};
  static constexpr std::chrono::hours kMostDelay{1};

 private:
  Pass refusal_locked() const;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  ModelAvailability st_;
};

// The server's gate.
ModelGate& model_gate();

// "unknown", "loading", "ready" or "unavailable".
std::string_view model_state_name(ModelState s);
// "model not available: <reason>, next try at <time>" for an unavailable model; a short text
// for the others.
std::string availability_text(const ModelAvailability& a);
// {state, reason, next_try_at, failures, message}.
nlohmann::json availability_json(const ModelAvailability& a);

}  // namespace qyx::embed
