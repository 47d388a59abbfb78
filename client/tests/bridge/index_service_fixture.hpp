// What the code-index service tests share: a project on disk, and a recorder of the passes the
// watcher and index threads report, which tests wait on instead of sleeping.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/index_service.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge::testing {

namespace fs = std::filesystem;
using index_testing::Pass;

class PassRecorder {
 public:
  void add(const Pass& p) {
    std::lock_guard lock(mu_);
    passes_.push_back(p);
    cv_.notify_all();
  }
  void ready(const std::string& root) {
    std::lock_guard lock(mu_);
    ready_.insert(root);
    cv_.notify_all();
  }
  // The passes of `root` once there are at least n of them (what there is after 20 s).
  std::vector<Pass> wait_passes(const std::string& root, std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return of(root).size() >= n; });
    return of(root);
  }
  // The passes of `root` once `done` holds for them (what there is after 20 s).
  std::vector<Pass> wait_until(const std::string& root, const std::function<bool(const std::vector<Pass>&)>& done) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done(of(root)); });
    return of(root);
  }
  bool wait_ready(const std::string& root) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ready_.contains(root); });
  }
  std::vector<Pass> passes(const std::string& root) {
    std::lock_guard lock(mu_);
    return of(root);
  }

 private:
  std::vector<Pass> of(const std::string& root) const {
    std::vector<Pass> out;
    for (const auto& p : passes_)
      if (p.root == root) out.push_back(p);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pass> passes_;
  std::set<std::string> ready_;
};

// A gate the before_work hook can hold a pass at.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass_through() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }
  // Until a pass waits at the gate.
  bool wait_arrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

// A function a test swaps while the service's threads call it: each call holds its own copy,
// so a swap never destroys the one running.
template <class F>
class SwappableHook {
 public:
  SwappableHook& operator=(F f) {
    auto held = std::make_shared<const F>(std::move(f));
    std::lock_guard lock(mu_);
    f_.swap(held);
    return *this;
  }
  std::shared_ptr<const F> get() const {
    std::lock_guard lock(mu_);
    return f_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const F> f_ = std::make_shared<const F>();
};

class IndexServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QYX_DOCUMENTS_DIR", (tmp.path() / "docs").string());
    env.unset("QYX_AOCI_SYMBOL_TTL");
    install_hooks();
  }
  void TearDown() override { index_testing::set_hooks({}); }

  void install_hooks() {
    index_testing::Hooks hooks;
    auto rec = recorder;
    auto work = before_work;
    auto clock = clock_;
    hooks.pass_ended = [rec](const Pass& p) { rec->add(p); };
    hooks.watcher_ready = [rec](const std::string& root, std::size_t) { rec->ready(root); };
    hooks.before_work = [work](const Pass& p) {
      if (auto f = work->get(); *f) (*f)(p);
    };
    hooks.clock = [clock] {
      auto f = clock->get();
      return *f ? (*f)() : std::chrono::system_clock::now();
    };
    index_testing::set_hooks(std::move(hooks));
  }

  // A fresh project folder below the test's folder, with its root key.
  fs::path project(const std::string& rel = "proj") {
    const fs::path p = tmp.path() / rel;
    fs::create_directories(p);
    return fs::canonical(p);
  }
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    qyx::testing::write_text(file, text);
  }

  qyx::testing::TempDir tmp;
  qyx::testing::ScopedEnvs env;
  std::shared_ptr<PassRecorder> recorder = std::make_shared<PassRecorder>();
  // Set these before install_hooks() (or call it again after).
  std::shared_ptr<SwappableHook<std::function<void(const Pass&)>>> before_work =
      std::make_shared<SwappableHook<std::function<void(const Pass&)>>>();
  std::shared_ptr<SwappableHook<std::function<std::chrono::system_clock::time_point()>>> clock_ =
      std::make_shared<SwappableHook<std::function<std::chrono::system_clock::time_point()>>>();
};

}  // namespace qyx::client::bridge::testing
