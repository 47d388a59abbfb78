#include "common/rt/stop_group.hpp"

#include <condition_variable>
#include <mutex>

namespace qyx::rt {

struct StopGroup::State {
  ThreadStarter start;
  std::stop_source stop;
  mutable std::mutex mu;
  std::condition_variable ended;
  std::size_t running = 0;
};

StopGroup::StopGroup(ThreadStarter start) : st_(std::make_shared<State>()) {
  st_->start = start ? std::move(start) : ThreadStarter(start_detached_thread);
}

StopGroup::~StopGroup() { stop(); }

std::expected<void, std::string> StopGroup::spawn(std::function<void(std::stop_token)> body) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->stop.stop_requested()) return std::unexpected(std::string("stopping: no new threads"));
    ++st_->running;
  }
  auto started = st_->start([st = st_, body = std::move(body)]() mutable {
    try {
      body(st->stop.get_token());
    } catch (...) {
      // A throw on a detached thread would end the process; the body's work just ends.
    }
    body = nullptr;  // what the body holds goes before the group hears of the end
    std::lock_guard lk(st->mu);
    --st->running;
    st->ended.notify_all();
  });
  if (!started) {
    std::lock_guard lk(st_->mu);
    --st_->running;
    st_->ended.notify_all();
  }
  return started;
}

bool StopGroup::stop(std::chrono::milliseconds grace) {
  st_->stop.request_stop();
  std::unique_lock lk(st_->mu);
  return st_->ended.wait_for(lk, grace, [&] { return st_->running == 0; });
}

std::size_t StopGroup::running() const {
  std::lock_guard lk(st_->mu);
  return st_->running;
}

}  // namespace qyx::rt
