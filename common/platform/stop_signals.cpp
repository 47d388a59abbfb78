#include "common/platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace qyx::platform {

namespace {

sigset_t stop_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  return s;
}

}  // namespace

void block_stop_signals() {
  const sigset_t s = stop_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

struct StopSignalWatcher::State {
  std::function<void(int)> on_signal;
  std::atomic<bool> leaving{false};
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> on_signal) : st_(std::make_shared<State>()) {
  st_->on_signal = std::move(on_signal);
  // The watcher's own thread must have the signals blocked too, whatever its starter did.
  block_stop_signals();
  try {
    st_->thread = std::thread([st = st_] {
      const sigset_t s = stop_set();
      int sig = 0;
      while (sigwait(&s, &sig) != 0) {
      }
      // The destructor wakes the wait with a signal aimed at this thread alone.
      if (!st->leaving.load()) st->on_signal(sig);
    });
  } catch (...) {
    // No thread: the signals stay blocked and unanswered, and the server runs on.
  }
}

StopSignalWatcher::~StopSignalWatcher() {
  if (!st_->thread.joinable()) return;
  st_->leaving.store(true);
  // Pending for this thread only: sigwait takes it, and the process never sees it.
  pthread_kill(st_->thread.native_handle(), SIGTERM);
  st_->thread.join();
}

const char* stop_signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "signal";
  }
}

}  // namespace qyx::platform
