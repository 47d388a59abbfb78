#include "common/rt/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qyx::rt {

struct BlockingPool::State {
  struct Job {
    std::function<void(std::stop_token)> fn;
    std::stop_token stop;
  };
  std::size_t max_threads;
  std::chrono::milliseconds idle;
  ThreadStarter start;
  mutable std::mutex mu;
  std::condition_variable cv;       // work arrived or shutting down
  std::condition_variable done_cv;  // a thread ended
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  bool shutting_down = false;
};

namespace {

void worker(std::shared_ptr<BlockingPool::State> st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    if (st->queue.empty()) {
      ++st->idle_threads;
      bool woke = st->cv.wait_for(lk, st->idle, [&] { return !st->queue.empty() || st->shutting_down; });
      --st->idle_threads;
      if (!woke || st->queue.empty()) break;  // idle too long, or shutting down with nothing left
    }
    auto job = std::move(st->queue.front());
    st->queue.pop_front();
    lk.unlock();
    if (!job.stop.stop_requested()) job.fn(job.stop);
    job = {};  // drop captures before taking the lock again
    lk.lock();
  }
  --st->threads;
  st->done_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle, ThreadStarter start)
    : st_(std::make_shared<State>()) {
  st_->max_threads = max_threads == 0 ? 1 : max_threads;
  st_->idle = idle;
  st_->start = start ? std::move(start) : ThreadStarter(start_detached_thread);
}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(st_->mu);
  st_->shutting_down = true;
  st_->cv.notify_all();
  st_->done_cv.wait(lk, [&] { return st_->threads == 0; });
}

std::expected<void, std::string> BlockingPool::post(std::function<void(std::stop_token)> job, std::stop_token stop) {
  std::unique_lock lk(st_->mu);
  st_->queue.push_back({std::move(job), std::move(stop)});
  if (st_->idle_threads >= st_->queue.size() || st_->threads >= st_->max_threads) {
    st_->cv.notify_one();
    return {};
  }
  ++st_->threads;
  // The lock is held throughout, so a job that cannot be started is still the last one queued.
  auto started = st_->start([st = st_] { worker(st); });
  if (started) return {};
  --st_->threads;
  if (st_->threads > 0) {  // a busy thread takes it when it is done
    st_->cv.notify_one();
    return {};
  }
  State::Job dropped = std::move(st_->queue.back());
  st_->queue.pop_back();
  lk.unlock();  // the job's captures may take locks of their own when they go
  dropped = {};
  return std::unexpected(std::move(started.error()));
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool(256);
  return *pool;
}

}  // namespace qyx::rt
