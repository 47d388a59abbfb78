// Running generations, one per chat: the cell a cancel request signals.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qyx::runner {

struct GenerationCell {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable wake;
  void cancel() {
    cancelled = true;
    std::lock_guard lk(mu);
    wake.notify_all();
  }
};

struct GenerationRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<GenerationCell>> running;
};

using GenerationRegistryPtr = std::shared_ptr<GenerationRegistry>;

}  // namespace qyx::runner
