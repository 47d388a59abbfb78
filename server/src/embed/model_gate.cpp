/*
 * Decides who may use the model, who must load it and who is turned away, from one state under a
 * mutex. A caller admitted as Attempt has moved the state to Loading and must call report(), or
 * those in enter_waiting() sleep for good. report() then opens the gate or sets the time of the
 * next try, and wakes them.
 */
#include "embed/model_gate.hpp"

#include <algorithm>

#include "common/core/time.hpp"

namespace qyx::embed {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Reads the state without locking, so the caller must hold mu_.
Pass ModelGate::refusal_locked() const {
  return {Admission::Refused, availability_text(st_)};
}

Pass ModelGate::enter_waiting() {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return st_.state != ModelState::Loading; });
  if (st_.state == ModelState::Ready) return {Admission::Go, {}};
  if (st_.state == ModelState::Unavailable && steady_clock::now() < st_.next_try) return refusal_locked();
  // Claimed under the same lock as the check: of several woken waiters the first takes the
  // attempt, and the rest see Loading and go on waiting.
  st_.state = ModelState::Loading;
  return {Admission::Attempt, {}};
}

Pass ModelGate::enter_now(bool& start_attempt) {
  start_attempt = false;
  std::lock_guard lk(mu_);
  if (st_.state == ModelState::Ready) return {Admission::Go, {}};
  const bool due = st_.state == ModelState::Unknown ||
                   (st_.state == ModelState::Unavailable && steady_clock::now() >= st_.next_try);
  // Told as it stood: the caller that starts the attempt is refused for what it found.
  Pass refused = refusal_locked();
  if (due) {
    st_.state = ModelState::Loading;
    start_attempt = true;
  }
  return refused;
}

void ModelGate::report(bool attempt, bool ok, bool model_failed, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    // A failed Go call with model_failed false matches neither branch, so one bad request leaves
    // the gate open.
    if (ok) {
      st_.state = ModelState::Ready;
      st_.failures = 0;
      st_.reason.clear();
    } else if (attempt || model_failed) {
      st_.state = ModelState::Unavailable;
      st_.reason = reason;
      // Taken before the count goes up: with 60 s the pauses are 1, 2, 4, 8, 16 and 32 minutes,
      // then 64 cut to 60. The cap of 16 keeps the shift and the product within 64 bits.
      const std::uint32_t doublings = std::min<std::uint32_t>(st_.failures, 16);
      ++st_.failures;
      const auto first = milliseconds(std::max<std::int64_t>(first_delay_ms.load(), 1));
      const auto delay = std::min<milliseconds>(first * (std::int64_t{1} << doublings), kMostDelay);
      // The steady clock decides when to retry, so setting the system clock does not move it; the
      // wall time is for display.
      st_.next_try = steady_clock::now() + delay;
      st_.next_try_wall = system_clock::now() + delay;
    }
  }
  changed_.notify_all();
}

void ModelGate::reset() {
  {
    std::lock_guard lk(mu_);
    // An attempt under way keeps its claim; its outcome is reported as usual.
    if (st_.state != ModelState::Loading) st_.state = ModelState::Unknown;
    st_.failures = 0;
    st_.next_try = {};
  }
  changed_.notify_all();
}

ModelAvailability ModelGate::snapshot() const {
  std::lock_guard lk(mu_);
  return st_;
}

bool ModelGate::loaded() const {
  std::lock_guard lk(mu_);
  return st_.state == ModelState::Ready;
}

ModelGate& model_gate() {
  static auto* g = new ModelGate();  // never freed: detached attempts may report while the process ends
  return *g;
}

std::string_view model_state_name(ModelState s) {
  switch (s) {
    case ModelState::Unknown: return "unknown";
    case ModelState::Loading: return "loading";
    case ModelState::Ready: return "ready";
    case ModelState::Unavailable: return "unavailable";
  }
  return "unknown";
}

std::string availability_text(const ModelAvailability& a) {
  switch (a.state) {
    case ModelState::Unknown: return "model not loaded yet";
    case ModelState::Loading: return "model is loading";
    case ModelState::Ready: return "model loaded";
    case ModelState::Unavailable:
      return "model not available: " + a.reason + ", next try at " + core::rfc3339_utc(a.next_try_wall);
  }
  return {};
}

nlohmann::json availability_json(const ModelAvailability& a) {
  // reset() and a new attempt leave the old reason and time in place, so both are shown as null
  // unless the state is Unavailable.
  const bool waiting = a.state == ModelState::Unavailable;
  return nlohmann::json{{"failures", a.failures},
                        {"message", availability_text(a)},
                        {"next_try_at", waiting ? nlohmann::json(core::rfc3339_utc(a.next_try_wall)) : nlohmann::json()},
                        {"reason", waiting ? nlohmann::json(a.reason) : nlohmann::json()},
                        {"state", model_state_name(a.state)}};
}

}  // namespace qyx::embed
