// The stop requests of the process: SIGTERM and SIGINT are blocked in every thread and taken by
// one watcher thread with sigwait, so a stop is ordinary code on an ordinary thread (it may take
// locks and join threads) rather than a signal handler.
#pragma once
#include <functional>
#include <memory>

namespace qyx::platform {

// Blocks SIGTERM and SIGINT in the calling thread; threads started afterwards inherit the mask.
// Call before the first thread starts, or one of them may take the signal and die of it.
// Children are started with an empty mask (proc), so they still stop on these signals.
void block_stop_signals();

// Waits on a thread of its own for SIGTERM or SIGINT (blocked by block_stop_signals) and calls
// `on_signal` with the signal's number once, on that thread; later signals are not taken.
// Dropping the watcher ends the wait without a call (and waits for a call under way).
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void(int)> on_signal);
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// "SIGTERM", "SIGINT", or "signal" for any other.
const char* stop_signal_name(int sig);

}  // namespace qyx::platform
