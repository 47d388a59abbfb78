// A counting semaphore that hands out permits in the order they were asked for (ticket order),
// which std::counting_semaphore does not promise. Waiters that give up (stop token) leave the
// line without blocking those behind them.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace qyx::rt {

class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t permits) : free_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // Waits for a permit, first come first served. False when `stop` was raised first.
  bool acquire(std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.insert(ticket);
    const bool got = cv_.wait(lk, stop, [&] { return free_ > 0 && *waiting_.begin() == ticket; });
    waiting_.erase(ticket);
    if (got) --free_;
    lk.unlock();
    cv_.notify_all();  // the next in line may now be first (or a permit is still free)
    return got;
  }

  void release() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    cv_.notify_all();
  }

  std::size_t available() const {
    std::lock_guard lk(mu_);
    return free_;
  }

  // Callers waiting in line right now.
  std::size_t waiters() const {
    std::lock_guard lk(mu_);
    return waiting_.size();
  }

  // A held permit, given back when dropped.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(FairSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = o.s_;
        o.s_ = nullptr;
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (s_) s_->release();
      s_ = nullptr;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    FairSemaphore* s_ = nullptr;
  };
  // A permit, or an empty one when `stop` was raised first.
  Permit permit(std::stop_token stop = {}) { return acquire(std::move(stop)) ? Permit(this) : Permit(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> waiting_;
};

}  // namespace qyx::rt
