// Background threads that end together: each runs with the group's stop token, and stop()
// raises it and waits a bounded time for them. A thread that does not end within that time is
// left to finish on its own; it was detached from the start and keeps the group's shared state
// alive, so stopping never hangs on a thread stuck in a network wait.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/rt/detached_thread.hpp"

namespace qyx::rt {

class StopGroup {
 public:
  // Threads are started through `start` (empty: start_detached_thread).
  explicit StopGroup(ThreadStarter start = {});
  StopGroup(const StopGroup&) = delete;
  StopGroup& operator=(const StopGroup&) = delete;
  // stop() with the default grace.
  ~StopGroup();

  // Runs `body` with the group's stop token on a thread of its own. The error text when no
  // thread can be created; after stop() the body is not run and the answer is an error too.
  std::expected<void, std::string> spawn(std::function<void(std::stop_token)> body);

  // Raises the stop token, then waits up to `grace` for every thread to end; true when all did.
  // Idempotent and thread-safe.
  bool stop(std::chrono::milliseconds grace = kDefaultGrace);

  // Threads whose body has not returned yet.
  std::size_t running() const;

  static constexpr std::chrono::milliseconds kDefaultGrace{1000};

  struct State;  // shared with the threads

 private:
  std::shared_ptr<State> st_;
};

}  // namespace qyx::rt
