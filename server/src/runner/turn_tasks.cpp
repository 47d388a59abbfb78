#include "runner/turn_tasks.hpp"

#include <cstdint>
#include <system_error>
#include <vector>

#include "common/core/elastic_pool.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/platform/heap.hpp"

namespace qyx::runner {

TurnTasks::TurnTasks() {
  // The pool is built first, so it goes after this set has waited for its tasks.
  (void)core::shared_pool();
}

TurnTasks::~TurnTasks() {
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& e : entries_) sources.push_back(e.stop);
  }
  for (auto& s : sources) s.request_stop();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return running_ == 0 && releasing_ == 0; });
}

void TurnTasks::spawn(std::function<void(std::stop_token)> task) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [](const Entry& e) { return e.finished; });
  auto& e = entries_.emplace_back();
  Entry* self = &e;
  if (stopping_) e.stop.request_stop();
  ++running_;
  // The task waits at its gate for spawn to leave the lock, so a stop raised there is seen from
  // the start and the entry is in place.
  const bool posted = core::shared_pool().post([this, self, task = std::move(task)]() mutable {
    { std::lock_guard gate(mu_); }
    task(self->stop.get_token());
    task = nullptr;  // its captures go while the set still waits for this task
    std::function<void()> release;
    bool last = false;
    {
      std::lock_guard lk2(mu_);
      last = --running_ == 0;
      if (last) {
        ++releasing_;
        if (!stopping_) release = idle_release_;
      }
    }
    // The last task of a burst of turns frees what a quiet server need not keep, and hands the
    // heap's free pages back where the allocator does not on its own. A stop's wait_idle waits
    // for it too: the release reaches what the stop closes next.
    if (last) {
      if (release) release();
      (void)platform::release_free_heap();
    }
    std::lock_guard lk2(mu_);
    self->finished = true;
    if (last) --releasing_;
    if (running_ == 0 && releasing_ == 0) idle_.notify_all();
  });
  if (!posted) {
    --running_;
    entries_.pop_back();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread for the turn");
  }
}

void TurnTasks::stop_all() {
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& e : entries_)
      if (!e.finished) sources.push_back(e.stop);
  }
  // Outside the lock: a stop runs the task's callbacks, which may reach this set again.
  for (auto& s : sources) s.request_stop();
}

bool TurnTasks::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, timeout, [&] { return running_ == 0 && releasing_ == 0; });
}

void TurnTasks::set_idle_release(std::function<void()> release) {
  std::lock_guard lk(mu_);
  idle_release_ = std::move(release);
}

std::size_t TurnTasks::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

TurnTasks& turn_tasks() {
  static TurnTasks tasks;
  return tasks;
}

bool sleep_for(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::uint64_t env_count(const char* name, std::uint64_t def) {
  auto v = core::env_get(name);
  if (!v) return def;
  return core::parse_unsigned(*v, UINT64_MAX, true).value_or(def);
}

}  // namespace qyx::runner
