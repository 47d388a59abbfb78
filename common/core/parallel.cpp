#include "common/core/parallel.hpp"

namespace qyx::core {

SideTask::SideTask(std::function<void()> step) : step_(std::move(step)) {
  try {
    thread_ = std::jthread([this] { run(); });
  } catch (const std::system_error&) {
    run();
  }
}

SideTask::~SideTask() {
  if (thread_.joinable()) thread_.join();
}

void SideTask::wait() {
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void SideTask::run() {
  try {
    step_();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

}  // namespace qyx::core
