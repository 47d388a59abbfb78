// A hub clock moved by hand: the hub's 60, 30, 120 and 2 s rules run in virtual time, while a
// waiting dispatch looks at them every few real milliseconds.
#pragma once
#include <atomic>
#include <chrono>

#include "hub/client_registry.hpp"

namespace qyx::testing {

class ManualHubClock final : public hub::HubClock {
 public:
  hub::HubTime now() const override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  std::chrono::steady_clock::duration tick() const override { return std::chrono::milliseconds(2); }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  const hub::HubTime base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace qyx::testing
