/*
 * Runs one step on a shared pool thread while its caller goes on, and lets the caller block until
 * the step has ended. The job and the SideTask hold the same State; done, guarded by mu, is what
 * the waiters watch, and a failure crosses between threads as an exception_ptr.
 */
#include "common/core/parallel.hpp"

#include <condition_variable>

#include "common/core/elastic_pool.hpp"

namespace qyx::core {

struct SideTask::State {
  std::function<void()> step;
  std::exception_ptr failure;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void run() {
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
    step = nullptr;  // its captures go before the caller is let go
  }
};

SideTask::SideTask(std::function<void()> step) : state_(std::make_shared<State>()) {
  state_->step = std::move(step);
  const bool posted = shared_pool().post([state = state_] { state->run(); },
                                         [state = state_] {
                                           std::lock_guard lk(state->mu);
                                           state->done = true;
                                           state->cv.notify_all();
                                         });
  // Not posted: the step runs here, and done is set so wait() and the destructor return at once.
  if (!posted) {
    state_->run();
    state_->done = true;
  }
}

SideTask::~SideTask() {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

void SideTask::wait() {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
  if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

}  // namespace qyx::core
