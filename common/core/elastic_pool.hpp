// Threads kept a while for the next job: a burst of jobs runs on the threads the burst before
// left idle, whose stacks and allocator caches are in place, instead of starting and ending a
// thread per job. Starting, first touching and ending a thread all take the process's memory
// map locks and send every core a TLB flush, which under dozens of concurrent turns cost more
// than the turns' own work. Below `max` threads a job never queues behind another: it takes an
// idle thread or starts one. A thread idle for `idle` ends, so a quiet process holds none.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qyx::core {

class ElasticPool {
 public:
  // `on_quiet` runs on the last thread to end for want of work, once the others have ended: what
  // a burst left behind can go then.
  explicit ElasticPool(std::chrono::milliseconds idle, std::size_t max = SIZE_MAX,
                       std::function<void()> on_quiet = {});
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;
  // Waits for the running and queued jobs, then joins every thread.
  ~ElasticPool();
  // The same, earlier; later posts are refused.
  void stop();

  // Runs `job` on a thread of the pool; false (and nothing run) when the pool has stopped or no
  // thread could be started. After each job the thread hands its allocator cache back, counts
  // itself free for the next job and then runs `then`: a caller that `then` lets go finds the
  // thread free for its next job instead of starting another.
  bool post(std::function<void()> job, std::function<void()> then = {});
  // Threads alive, idle or at work.
  std::size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void work(Worker& self);
  void reap_locked(std::list<std::thread>& out);

  const std::chrono::milliseconds idle_limit_;
  const std::size_t max_;
  const std::function<void()> on_quiet_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Job {
    std::function<void()> run, then;
  };
  std::deque<Job> jobs_;
  std::list<Worker> workers_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

// The pool of the process's short and long side jobs (turn preparations, generations); its
// threads end after ten seconds without work. Built on first use, so anything that uses it from
// a destructor of its own must touch it first, to be destroyed before it.
ElasticPool& shared_pool();

}  // namespace qyx::core
