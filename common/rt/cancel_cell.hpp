// A watchable cancel flag shared between one owner (the registration of a running job) and the
// workers that should stop when asked. The stopper sets the flag under the cell's lock and then
// wakes every watcher; the cell also wakes them when its owner goes away, so a worker can tell
// "asked to stop" from "nobody is left to ask" (owner_gone with the flag still clear).
//
// Watchers either block in wait_change() or register a callback with watch(). Callbacks run on
// the waking thread, after the cell's lock has been released; they must be short and must not
// call watch() or drop a Watch of the same cell.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

namespace qyx::rt {

class CancelCell {
 public:
  CancelCell() = default;
  CancelCell(const CancelCell&) = delete;
  CancelCell& operator=(const CancelCell&) = delete;

  // Sets the flag, then wakes every watcher. Setting it twice wakes twice.
  void cancel();
  // Wakes every watcher without changing anything.
  void wake();
  // The owner's registration ended: marks the cell and wakes every watcher (see CancelOwner).
  void release();

  bool cancelled() const;
  bool owner_gone() const;

  // Counts wake-ups; wait_change returns once it differs from `seen`.
  std::uint64_t epoch() const;
  // Blocks until the epoch differs from `seen` or the deadline passes; returns the epoch.
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
  // Blocks until the flag is set or the deadline passes (other wake-ups do not end it); true
  // when the flag is set.
  bool wait_cancelled_until(std::chrono::steady_clock::time_point deadline) const;

  // A registered callback; dropping it unregisters (waiting for a callback that is running).
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : cell_(o.cell_), it_(o.it_) { o.cell_ = nullptr; }
    Watch& operator=(Watch&& o) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }
    void reset();

   private:
    friend class CancelCell;
    using Iter = std::list<std::function<void()>>::iterator;
    Watch(CancelCell* cell, Iter it) : cell_(cell), it_(it) {}
    CancelCell* cell_ = nullptr;
    Iter it_{};
  };
  // Calls `on_wake` after every later wake-up. The cell must outlive the Watch.
  [[nodiscard]] Watch watch(std::function<void()> on_wake);

 private:
  void bump(bool set_flag, bool set_gone);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  bool owner_gone_ = false;
  std::uint64_t epoch_ = 0;

  // Callbacks have their own lock so one may read the flag while it runs.
  std::mutex watch_mu_;
  std::list<std::function<void()>> watchers_;
};

// A stop token raised once the cell's flag is set (at once when it is set already), for waits
// that take a std::stop_token. A null cell gives a token that is never raised. The cell must
// outlive it.
class CancelStop {
 public:
  explicit CancelStop(CancelCell* cell);
  CancelStop(const CancelStop&) = delete;
  CancelStop& operator=(const CancelStop&) = delete;
  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  CancelCell::Watch watch_;  // dropped first: no callback runs once stop_ is gone
};

// The owner's side: creates the cell and, when dropped, releases it. Move-only.
class CancelOwner {
 public:
  CancelOwner() : cell_(std::make_shared<CancelCell>()) {}
  CancelOwner(CancelOwner&&) noexcept = default;
  CancelOwner& operator=(CancelOwner&& o) noexcept {
    if (this != &o) {
      if (cell_) cell_->release();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  ~CancelOwner() {
    if (cell_) cell_->release();
  }
  const std::shared_ptr<CancelCell>& cell() const { return cell_; }

 private:
  std::shared_ptr<CancelCell> cell_;
};

}  // namespace qyx::rt
