// The blocking pool: threads for work that blocks (file walks, index queries, tool runs), so a
// caller can wait for it with a deadline and walk away. Threads are started on demand up to a
// limit and end after a while without work; work beyond the limit waits in a queue.
//
// A BlockingTask is the caller's handle: it waits for the result and, when dropped or asked,
// raises the work's stop token. Work that ignores its token runs to its end and its result is
// discarded, so an abandoned job never holds the caller.
#pragma once
#include "common/rt/detached_thread.hpp"
#include "common/rt/one_shot.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace qyx::rt {

class BlockingPool {
 public:
  // At most `max_threads` threads run at once; an idle thread ends after `idle`. Threads are
  // started through `start` (empty: start_detached_thread).
  explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle = std::chrono::seconds(10),
                        ThreadStarter start = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the running threads to finish their current job.
  ~BlockingPool();

  // Queues `job`; it runs on a pool thread with its own stop token. When the job needs a new
  // thread and none can be created while no thread of the pool is alive to take it later, the
  // job is dropped unrun and the error says why; with threads alive it waits for one of them.
  std::expected<void, std::string> post(std::function<void(std::stop_token)> job, std::stop_token stop);

  // Threads alive right now (running or idle).
  std::size_t threads() const;

  struct State;  // shared with the threads, so they outlive the pool object if they must

 private:
  std::shared_ptr<State> st_;
};

// The process's pool (up to 256 threads). Never destroyed, so detached work may outlive main.
BlockingPool& blocking_pool();

template <class R>
class BlockingTask {
 public:
  BlockingTask() = default;
  BlockingTask(BlockingTask&&) noexcept = default;
  BlockingTask& operator=(BlockingTask&& o) noexcept {
    if (this != &o) {
      stop_.request_stop();
      stop_ = std::move(o.stop_);
      rx_ = std::move(o.rx_);
      start_error_ = std::move(o.start_error_);
    }
    return *this;
  }
  ~BlockingTask() { stop_.request_stop(); }

  // The result once it is there; nothing when the deadline passes first (the work goes on
  // until its stop token is raised) or when the work failed by throwing.
  OneShotStatus wait_until(std::optional<R>& out, std::chrono::steady_clock::time_point deadline,
                           std::stop_token caller = {}) {
    return rx_.recv_until(out, deadline, std::move(caller));
  }
  OneShotStatus wait_for(std::optional<R>& out, std::chrono::steady_clock::duration d, std::stop_token caller = {}) {
    return wait_until(out, std::chrono::steady_clock::now() + d, std::move(caller));
  }
  OneShotStatus wait(std::optional<R>& out, std::stop_token caller = {}) { return rx_.recv(out, std::move(caller)); }

  // Raises the work's stop token.
  void request_stop() { stop_.request_stop(); }
  // Why the work never started (the pool could not take it), or null; the waits then say Closed.
  const std::string* start_error() const { return start_error_ ? &*start_error_ : nullptr; }
  // Lets the work run on after the handle is dropped.
  void detach() { stop_ = std::stop_source(std::nostopstate); }

 private:
  template <class F>
  friend auto spawn_blocking(F&& f, BlockingPool& pool)
      -> BlockingTask<std::invoke_result_t<std::decay_t<F>&, std::stop_token>>;
  std::stop_source stop_;
  OneShotReceiver<R> rx_;
  std::optional<std::string> start_error_;
};

// Runs `f(std::stop_token)` on the pool and returns its handle. An exception thrown by `f` is
// swallowed and shows as Closed; so does work the pool could not take (see start_error).
template <class F>
auto spawn_blocking(F&& f, BlockingPool& pool = blocking_pool())
    -> BlockingTask<std::invoke_result_t<std::decay_t<F>&, std::stop_token>> {
  using R = std::invoke_result_t<std::decay_t<F>&, std::stop_token>;
  static_assert(!std::is_void_v<R>, "return a value (std::monostate for none)");
  auto [tx, rx] = one_shot<R>();
  BlockingTask<R> task;
  task.rx_ = std::move(rx);
  auto shared_tx = std::make_shared<OneShotSender<R>>(std::move(tx));
  auto posted = pool.post(
      [fn = std::decay_t<F>(std::forward<F>(f)), shared_tx](std::stop_token st) mutable {
        try {
          shared_tx->set(fn(st));
        } catch (...) {
        }
      },
      task.stop_.get_token());
  if (!posted) task.start_error_ = std::move(posted.error());
  return task;
}

}  // namespace qyx::rt
