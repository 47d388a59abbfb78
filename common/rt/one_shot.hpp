// A single value handed from one thread to another. The sender side either sets the value once
// or goes away without one; the receiver waits with a deadline and an optional stop token.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qyx::rt {

enum class OneShotStatus {
  Ready,    // the value is there
  Timeout,  // the deadline passed first; the sender may still set it later
  Closed,   // the sender went away without a value
  Stopped,  // the stop token was raised
};

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot();

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Sets the value (a second call is ignored) and wakes the receiver.
  void set(T v) {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      if (!st_->value) st_->value.emplace(std::move(v));
      st_->sender_gone = true;
    }
    st_->cv.notify_all();
    st_.reset();
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  void close() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->sender_gone = true;
    }
    st_->cv.notify_all();
    st_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;

  // Waits until the value is there, the sender is gone, the deadline passes or `stop` is
  // raised. On Ready the value is moved into `out`.
  OneShotStatus recv_until(std::optional<T>& out, std::chrono::steady_clock::time_point deadline,
                           std::stop_token stop = {}) {
    if (!st_) return OneShotStatus::Closed;
    std::unique_lock lk(st_->mu);
    st_->cv.wait_until(lk, stop, deadline, [&] { return st_->value.has_value() || st_->sender_gone; });
    return take(lk, out, stop);
  }

  // Waits without a deadline.
  OneShotStatus recv(std::optional<T>& out, std::stop_token stop = {}) {
    if (!st_) return OneShotStatus::Closed;
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, stop, [&] { return st_->value.has_value() || st_->sender_gone; });
    return take(lk, out, stop);
  }

 private:
  OneShotStatus take(std::unique_lock<std::mutex>&, std::optional<T>& out, const std::stop_token& stop) {
    if (st_->value) {
      out = std::move(st_->value);
      st_->value.reset();
      st_->sender_gone = true;
      return OneShotStatus::Ready;
    }
    if (st_->sender_gone) return OneShotStatus::Closed;
    if (stop.stop_requested()) return OneShotStatus::Stopped;
    return OneShotStatus::Timeout;
  }

  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace qyx::rt
