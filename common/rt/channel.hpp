// Bounded first-in first-out channel between threads: any number of Sender handles, one
// Receiver. A full channel makes senders wait (back-pressure instead of growing memory). The
// channel is closed for senders once the Receiver is gone, and for the receiver once every
// Sender is gone and what was queued has been taken.
//
// Handles share one state; a handle itself is not synchronised, so give each thread its own
// copy of a Sender. Waits take an optional std::stop_token and end when it is raised.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qyx::rt {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable_any readable;  // an item arrived or the last sender left
  std::condition_variable_any writable;  // room appeared or the receiver left
  std::deque<T> items;
  std::function<void()> on_receiver_gone;  // run once, outside the lock, as the receiver leaves
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

enum class SendResult {
  Sent,
  Closed,   // the receiver is gone; the item was dropped
  Stopped,  // the stop token was raised while waiting for room; the item was dropped
  Timeout,  // send_until only: no room before the deadline; the item is still the caller's
};

enum class RecvStatus {
  Ok,
  Timeout,  // nothing arrived before the deadline; the channel is still open
  Closed,   // every sender is gone and nothing is left
  Stopped,  // the stop token was raised
};

// A channel with room for `capacity` items (0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;  // detached: every send reports Closed
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room, then queues the item.
  SendResult send(T item, std::stop_token stop = {}) {
    return send_until(item, std::chrono::steady_clock::time_point::max(), std::move(stop));
  }

  // As send, waiting for room at most until `deadline` (the latest time point: no limit). The
  // item is moved from only when it was queued, so a caller can try again with the same item
  // after a Timeout.
  SendResult send_until(T& item, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    if (!st_) return SendResult::Closed;
    std::unique_lock lk(st_->mu);
    auto room = [&] { return !st_->receiver_alive || st_->items.size() < st_->capacity; };
    const bool ready = deadline == std::chrono::steady_clock::time_point::max()
                           ? st_->writable.wait(lk, stop, room)
                           : st_->writable.wait_until(lk, stop, deadline, room);
    if (!st_->receiver_alive) return SendResult::Closed;
    if (!ready) return stop.stop_requested() ? SendResult::Stopped : SendResult::Timeout;
    st_->items.push_back(std::move(item));
    lk.unlock();
    st_->readable.notify_one();
    return SendResult::Sent;
  }

  // True once the receiver is gone (or for a detached handle).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }

  // Runs `fn` once when the receiver goes, on the thread that drops it, or at once on this
  // thread when it is gone already (or for a detached handle); a later call replaces an earlier
  // one that has not run. Watching the reader this way costs no thread. `fn` must not hold a
  // Sender of this channel (the receiver would never see the end of the stream) and must not
  // throw.
  void on_receiver_gone(std::function<void()> fn) const {
    if (st_) {
      std::lock_guard lk(st_->mu);
      if (st_->receiver_alive) {
        st_->on_receiver_gone = std::move(fn);
        return;
      }
    }
    if (fn) fn();
  }

  // Drops this handle now; the last one to go closes the channel for the receiver.
  void reset() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      --st_->senders;
    }
    st_->readable.notify_all();
    st_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // detached: every receive reports Closed
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item; nothing when the channel is closed and empty or the token was raised.
  std::optional<T> recv(std::stop_token stop = {}) {
    T out;
    if (recv_until(out, std::chrono::steady_clock::time_point::max(), stop) == RecvStatus::Ok) return out;
    return std::nullopt;
  }

  // Waits for the next item until `deadline`; on Ok it is moved into `out`.
  RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    if (!st_) return RecvStatus::Closed;
    std::unique_lock lk(st_->mu);
    auto ready = [&] { return !st_->items.empty() || st_->senders == 0; };
    bool got;
    if (deadline == std::chrono::steady_clock::time_point::max())
      got = st_->readable.wait(lk, stop, ready);
    else
      got = st_->readable.wait_until(lk, stop, deadline, ready);
    if (!st_->items.empty()) {
      out = std::move(st_->items.front());
      st_->items.pop_front();
      lk.unlock();
      st_->writable.notify_one();
      return RecvStatus::Ok;
    }
    if (st_->senders == 0) return RecvStatus::Closed;
    if (stop.stop_requested()) return RecvStatus::Stopped;
    (void)got;
    return RecvStatus::Timeout;
  }

  // Items queued right now.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mu);
    return st_->items.size();
  }

  // Drops the receiver now: waiting and later sends report Closed; queued items are discarded.
  void reset() {
    if (!st_) return;
    std::deque<T> dropped;
    std::function<void()> gone;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->items);
      gone.swap(st_->on_receiver_gone);
    }
    st_->writable.notify_all();
    st_.reset();
    if (gone) gone();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qyx::rt
