/*
 * Each wake-up updates the state and epoch under one lock, notifies blocked waiters, then runs the
 * callbacks under a second lock. Waiters test the epoch or flag, so a wake-up that came before
 * they blocked still counts.
 */
#include "common/rt/cancel_cell.hpp"

namespace qyx::rt {

void CancelCell::bump(bool set_flag, bool set_gone) {
  {
    std::lock_guard lk(mu_);
    if (set_flag) cancelled_ = true;
    if (set_gone) owner_gone_ = true;
    // Moves even if no flag changed, or wait_change would sleep through a plain wake().
    ++epoch_;
  }
  cv_.notify_all();
  std::lock_guard wl(watch_mu_);
  for (auto& f : watchers_) f();
}

void CancelCell::cancel() { bump(true, false); }
void CancelCell::wake() { bump(false, false); }
void CancelCell::release() { bump(false, true); }

bool CancelCell::cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

bool CancelCell::owner_gone() const {
  std::lock_guard lk(mu_);
  return owner_gone_;
}

std::uint64_t CancelCell::epoch() const {
  std::lock_guard lk(mu_);
  return epoch_;
}

std::uint64_t CancelCell::wait_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(mu_);
  // With seen 4 and a bump to 5 before this call, it returns at once.
  cv_.wait_until(lk, deadline, [&] { return epoch_ != seen; });
  return epoch_;
}

bool CancelCell::wait_cancelled_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return cancelled_; });
}

CancelCell::Watch CancelCell::watch(std::function<void()> on_wake) {
  std::lock_guard wl(watch_mu_);
  watchers_.push_back(std::move(on_wake));
  return Watch(this, std::prev(watchers_.end()));
}

CancelCell::Watch& CancelCell::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    reset();
    cell_ = o.cell_;
    // List iterators survive other insertions and erasures, so the entry stays put.
    it_ = o.it_;
    o.cell_ = nullptr;
  }
  return *this;
}

void CancelCell::Watch::reset() {
  if (!cell_) return;
  std::lock_guard wl(cell_->watch_mu_);
  cell_->watchers_.erase(it_);
  cell_ = nullptr;
}

CancelStop::CancelStop(CancelCell* cell) {
  if (!cell) return;
  watch_ = cell->watch([this, cell] {
    if (cell->cancelled()) stop_.request_stop();
  });
  // Checked after registering: a cancel before the watch existed ran no callback. If both raise
  // the token, the second request does nothing.
  if (cell->cancelled()) stop_.request_stop();
}

}  // namespace qyx::rt
