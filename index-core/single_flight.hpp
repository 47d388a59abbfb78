// One run of a load for every caller that asks for the same key while it runs: the others wait
// for its result instead of loading the same thing again beside it.
#pragma once
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qyx::index {

template <class T>
class SingleFlight {
 public:
  // `load`'s result, and whether this caller ran it (false: it waited for another's run).
  std::pair<T, bool> run(const std::string& key, const std::function<T()>& load) {
    std::promise<T> promise;
    std::shared_future<T> waiting;
    {
      std::lock_guard lock(mu_);
      if (auto it = running_.find(key); it != running_.end())
        waiting = it->second;
      else
        running_.emplace(key, promise.get_future().share());
    }
    if (waiting.valid()) return {waiting.get(), false};
    try {
      T value = load();
      end(key);
      promise.set_value(value);
      return {std::move(value), true};
    } catch (...) {
      end(key);
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  void end(const std::string& key) {
    std::lock_guard lock(mu_);
    running_.erase(key);
  }
  std::mutex mu_;
  std::map<std::string, std::shared_future<T>> running_;
};

}  // namespace qyx::index
