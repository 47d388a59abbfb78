// A pause that a stop request cuts short, for loops that wait between rounds of work.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qyx::rt {

// Waits until `until`; false when `stop` was raised first (or already).
inline bool pause_until(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_until(lk, stop, until, [] { return false; });
  return !stop.stop_requested();
}

// Waits `d`; false when `stop` was raised first (or already).
template <class Rep, class Period>
bool pause_for(std::chrono::duration<Rep, Period> d, const std::stop_token& stop) {
  return pause_until(std::chrono::steady_clock::now() + d, stop);
}

}  // namespace qyx::rt
