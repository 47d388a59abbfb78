#include "runner/turn_tasks.hpp"

#include <cstdint>
#include <vector>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/platform/heap.hpp"

namespace qyx::runner {

TurnTasks::~TurnTasks() {
  std::list<Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(entries_);
  }
  for (auto& e : all) e.thread.request_stop();
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
}

void TurnTasks::reap_locked(std::list<std::jthread>& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void TurnTasks::spawn(std::function<void(std::stop_token)> task) {
  std::list<std::jthread> ended;
  {
    std::lock_guard lk(mu_);
    reap_locked(ended);
    auto& e = entries_.emplace_back();
    ++running_;
    Entry* self = &e;
    e.thread = std::jthread([this, self, task = std::move(task)](std::stop_token st) {
      // Waits for spawn to leave the lock, so a stop it raises there is seen from the start.
      { std::lock_guard gate(mu_); }
      task(st);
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
      // The last task of a burst of turns hands the heap's free pages back, so a quiet server
      // is as small as before the burst. A stop's wait_idle waits for it too: the release
      // reaches what the stop closes next.
      if (last) {
        if (release) release();
        (void)platform::release_free_heap();
      }
      {
        std::lock_guard lk2(mu_);
        self->finished = true;
        if (last) --releasing_;
        if (running_ == 0 && releasing_ == 0) idle_.notify_all();
      }
    });
    // The task waits at its gate and has registered no callback yet: raising it here runs none.
    if (stopping_) e.thread.request_stop();
  }
  // Threads that have ended are joined outside the lock (they may still be leaving it).
  for (auto& t : ended)
    if (t.joinable()) t.join();
}

void TurnTasks::stop_all() {
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& e : entries_)
      if (!e.finished) sources.push_back(e.thread.get_stop_source());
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
