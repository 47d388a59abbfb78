// A bounded parallel loop for a step inside one call: a few threads work through the indices
// and are joined before it returns, so no thread outlives the caller's call.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <system_error>
#include <thread>
#include <vector>

namespace qyx::core {

// The workers of a step that shares the machine with other work: the cores, at most `cap`.
inline std::size_t few_workers(std::size_t cap = 4) {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, cap);
}

// The r-th of `runs` consecutive ranges of [0, n), of about equal size: [first, second). For a
// parallel_for over runs of items, each run written into state of its own.
inline std::pair<std::size_t, std::size_t> run_range(std::size_t n, std::size_t runs, std::size_t r) {
  return {n * r / runs, n * (r + 1) / runs};
}

// Calls fn(i) for every i in [0, n), on at most `workers` threads (the calling one among them);
// calls for different i run at once. An exception of fn leaves the indices not yet taken undone
// and is raised again on the calling thread once every worker has stopped (the first one, when
// several throw), as the same loop on one thread would end.
template <class Fn>
void parallel_for(std::size_t n, std::size_t workers, Fn&& fn) {
  workers = std::min(workers, n);
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failure_mu;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
    } catch (...) {
      next.store(n, std::memory_order_relaxed);
      std::lock_guard lock(failure_mu);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    // Without a thread to spare the calling one does the rest: the loop is only slower.
    try {
      for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

// A step run on a thread of the shared pool beside the caller's work, waited for by wait() or
// at the latest when it goes; wait() raises the step's failure again. Without a thread to be
// had the step runs at once, on the caller's.
class SideTask {
 public:
  explicit SideTask(std::function<void()> step);
  ~SideTask();
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  void wait();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the job, which may outlast its last touch of it
};

// Calls fn on another thread and waits for it, handing back its result or raising its
// exception. For the short, allocation-heavy part of a request served on a long-lived thread:
// the work runs on a pool thread that hands its heap cache back when done, instead of filling
// the caller's thread's cache, which would hold it until that thread ends. With no thread to be
// had, fn runs on the caller's.
template <class Fn>
std::invoke_result_t<Fn&> on_own_thread(Fn&& fn) {
  std::optional<std::invoke_result_t<Fn&>> out;
  SideTask([&] { out.emplace(fn()); }).wait();
  return std::move(*out);
}

}  // namespace qyx::core
