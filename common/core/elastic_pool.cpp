#include "common/core/elastic_pool.hpp"

#include <system_error>
#include <utility>

#include "common/platform/heap.hpp"

namespace qyx::core {

namespace {
constexpr std::chrono::milliseconds kSharedIdle{10000};
}  // namespace

ElasticPool::ElasticPool(std::chrono::milliseconds idle, std::size_t max, std::function<void()> on_quiet)
    : idle_limit_(idle), max_(max < 1 ? 1 : max), on_quiet_(std::move(on_quiet)) {}

ElasticPool::~ElasticPool() { stop(); }

void ElasticPool::stop() {
  std::list<Worker> all;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    all.swap(workers_);  // no job is posted, and no thread started, after the stop
  }
  // Threads leave only once the queue is empty.
  cv_.notify_all();
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

bool ElasticPool::post(std::function<void()> job, std::function<void()> then) {
  std::list<std::thread> ended;
  bool posted = true;
  {
    std::lock_guard lk(mu_);
    if (stop_) return false;
    reap_locked(ended);
    jobs_.push_back(Job{std::move(job), std::move(then)});
    if (jobs_.size() > idle_ && live_ < max_) {
      auto& w = workers_.emplace_back();
      try {
        w.thread = std::thread([this, self = &w] { work(*self); });
        ++live_;
      } catch (const std::system_error&) {
        // The busy threads may be busy for long (a turn streams for minutes): the job is not
        // left waiting for them.
        workers_.pop_back();
        jobs_.pop_back();
        posted = false;
      }
    } else {
      cv_.notify_one();
    }
  }
  for (auto& t : ended) t.join();  // they have left the lock already, or are leaving it
  return posted;
}

std::size_t ElasticPool::threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

void ElasticPool::reap_locked(std::list<std::thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->thread));
    it = workers_.erase(it);
  }
}

void ElasticPool::work(Worker& self) {
  std::unique_lock lk(mu_);
  ++idle_;
  while (true) {
    // The wait looks at the queue first: a job posted while this thread ran a `then` is taken.
    const bool woke = cv_.wait_for(lk, idle_limit_, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      if (stop_ || !woke) break;
      continue;
    }
    --idle_;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job.run();
    job.run = nullptr;  // the job's captures go before the thread is free again
    // What the job freed into this thread's cache serves the other threads, not this idle one.
    platform::release_thread_cache();
    lk.lock();
    ++idle_;
    if (job.then) {
      lk.unlock();
      job.then();
      job.then = nullptr;
      lk.lock();
    }
  }
  --idle_;
  --live_;
  // The threads that ended before this one are joined now, not at the next post or the stop: an
  // ended thread that nobody joins keeps its stack mapped, and a quiet process may post nothing
  // for hours. This one is joined by the next thread to end, the next post or the stop.
  std::list<std::thread> ended;
  reap_locked(ended);
  self.ended = true;
  // The last idle thread of a burst to leave runs the quiet step, after the others have ended:
  // what their own caches held has gone by then.
  const bool quiet = on_quiet_ && !stop_ && idle_ == 0 && jobs_.empty();
  lk.unlock();
  for (auto& t : ended) t.join();
  if (quiet) on_quiet_();
}

ElasticPool& shared_pool() {
  static ElasticPool pool(kSharedIdle);
  return pool;
}

}  // namespace qyx::core
