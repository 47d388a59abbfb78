// The index thread and the watcher thread of a project, and the two root sets that keep at most
// one of each per root key.
#include "bridge/index_threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "app/crash_log.hpp"
#include "common/core/fs.hpp"
#include "common/platform/dir_watcher.hpp"
#include "common/rt/detached_thread.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/index_build.hpp"
#include "index-core/update_index.hpp"

namespace qyx::client::bridge {

namespace fs = std::filesystem;
using nlohmann::json;
using index_testing::Hooks;
using index_testing::Pass;

namespace {

// The watcher's batch window, counted from the event that opens the batch; later events do not
// extend it.
constexpr auto kBatchWindow = std::chrono::milliseconds(450);

class RootSet {
 public:
  // True when the key was not in the set.
  bool insert(const std::string& key) {
    std::lock_guard lock(mu_);
    return keys_.insert(key).second;
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
  }
  bool contains(const std::string& key) {
    std::lock_guard lock(mu_);
    return keys_.contains(key);
  }

 private:
  std::mutex mu_;
  std::set<std::string> keys_;
};

// Watcher and index threads live as long as the process and may still run while it exits:
// what they share is never destroyed.
RootSet& watched_project_roots() {
  static RootSet& set = *new RootSet;
  return set;
}
RootSet& indexing_project_roots() {
  static RootSet& set = *new RootSet;
  return set;
}

std::atomic<std::size_t> g_watchers_started{0};
std::atomic<std::size_t> g_index_threads_started{0};

std::mutex& hooks_mutex() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}
Hooks& hooks_slot() {
  static Hooks& hooks = *new Hooks;
  return hooks;
}

bool start_thread(std::string name, std::function<void()> body) {
  return rt::start_detached_thread([name = std::move(name), body = std::move(body)] { app::run_guarded(name, body); })
      .has_value();
}

// Folder names whose changes are never index work: the index itself, version control, build
// output and dependencies.
bool has_ignored_component(const fs::path& rel) {
  static const std::set<std::string, std::less<>>& kIgnored = *new std::set<std::string, std::less<>>{".qyx", ".git", "dist", ".venv",
                                                              "target", "__pycache__", "node_modules"};
  for (const auto& part : rel)
    if (kIgnored.contains(part.native())) return true;
  return false;
}

// The changed path relative to the root with "/" separators; nothing for a path outside the
// root, the root itself, and paths under an ignored folder. Only the components below the root
// are tested, so a project that itself lies below a folder named dist is watched like any.
std::optional<std::string> batch_path(const fs::path& root, const fs::path& changed) {
  const fs::path rel = changed.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  if (has_ignored_component(rel)) return std::nullopt;
  std::string text = rel.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty()) return std::nullopt;
  return text;
}

// Takes the marker away under the marker lock (a rename, so a marking made from now on starts a
// new marker), then reads and deletes the taken copy. The `path` texts of its object elements,
// in order and with repeats; empty without a marker or for a damaged one.
std::vector<std::string> consume_marker(const fs::path& root) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path marker = index::dirty_marker_path(root);
  const fs::path taken = marker.parent_path() / ("index.dirty." + std::to_string(::getpid()) + "-" +
                                                 std::to_string(counter.fetch_add(1)) + ".taken");
  std::error_code ec;
  {
    std::lock_guard lock(index::dirty_marker_mutex());
    fs::rename(marker, taken, ec);
  }
  if (ec) return {};
  auto text = core::read_file(taken);
  fs::remove(taken, ec);
  std::vector<std::string> paths;
  if (!text) return paths;
  const json list = json::parse(*text, nullptr, false);
  if (!list.is_array()) return paths;
  for (const auto& e : list)
    if (e.is_object())
      if (auto p = e.find("path"); p != e.end() && p->is_string()) paths.push_back(p->get<std::string>());
  return paths;
}

// The index thread took the marker away itself, so its pass leaves any marker there now alone:
// it holds markings made since. The watcher's passes remove it as a pass normally does.
bool run_pass(const fs::path& root, const Pass& pass) {
  const bool clear_marker = pass.from_watcher;
  return pass.build ? index::build_index(root, {.force = false, .clear_marker = clear_marker}).has_value()
                    : index::update_project_index(root, pass.paths, clear_marker).has_value();
}

}  // namespace

Hooks current_index_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

void ensure_project_watcher(const std::string& root_key) {
  if (!watched_project_roots().insert(root_key)) return;
  // Counted before the start, so a test that saw the thread's work also sees the count.
  ++g_watchers_started;
  if (!start_thread("index-watcher", [root_key] { watch_files_thread(root_key); })) {
    --g_watchers_started;
    watched_project_roots().erase(root_key);  // no thread: a later query tries again
  }
}

void ensure_index_pass(const std::string& root_key) {
  if (!indexing_project_roots().insert(root_key)) return;
  ++g_index_threads_started;
  if (!start_thread("index", [root_key] { index_thread(root_key); })) {
    --g_index_threads_started;
    indexing_project_roots().erase(root_key);
  }
}

void index_thread(const std::string& root_key) {
  const Hooks hooks = current_index_hooks();
  Pass pass;
  pass.root = root_key;
  // The key leaves the set on every way out, a thrown failure included.
  struct Finish {
    const Hooks& hooks;
    Pass& pass;
    ~Finish() {
      indexing_project_roots().erase(pass.root);
      try {
        if (hooks.pass_ended) hooks.pass_ended(pass);
      } catch (...) {
      }
    }
  } finish{hooks, pass};
  const fs::path root(root_key);
  pass.paths = consume_marker(root);
  pass.build = pass.paths.empty();
  if (hooks.before_work) hooks.before_work(pass);
  pass.ok = run_pass(root, pass);
}

void watch_files_thread(const std::string& root_key) {
  const fs::path root(root_key);
  auto opened = platform::DirWatcher::open(root, has_ignored_component);
  if (!opened) return;  // the key stays in the set: no second watcher for this root
  platform::DirWatcher& watcher = **opened;
  if (auto hooks = current_index_hooks(); hooks.watcher_ready) hooks.watcher_ready(root_key, watcher.watch_count());

  for (;;) {
    platform::WatchBatch events = watcher.wait(std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + kBatchWindow;
    std::vector<std::string> batch;
    std::set<std::string> seen;
    bool overflow = false, closed = false;
    auto gather = [&](const platform::WatchBatch& b) {
      overflow = overflow || b.overflow;
      closed = closed || b.closed;
      for (const auto& p : b.paths)
        if (auto rel = batch_path(root, p); rel && seen.insert(*rel).second) batch.push_back(std::move(*rel));
    };
    gather(events);
    while (!closed && std::chrono::steady_clock::now() < deadline) gather(watcher.wait(deadline));

    if (!batch.empty() || overflow) {
      Pass pass;
      pass.root = root_key;
      pass.from_watcher = true;
      pass.build = overflow || !std::all_of(batch.begin(), batch.end(), [&](const std::string& rel) {
        std::error_code ec;
        return fs::is_regular_file(root / rel, ec);
      });
      if (!pass.build) pass.paths = batch;
      const Hooks hooks = current_index_hooks();
      if (hooks.before_work) hooks.before_work(pass);
      pass.ok = run_pass(root, pass);
      if (hooks.pass_ended) hooks.pass_ended(pass);
    }
    // The root itself is gone: nothing below it can be watched any more.
    if (closed) return;
  }
}

namespace index_testing {

void set_hooks(Hooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}
std::size_t watchers_started() { return g_watchers_started.load(); }
std::size_t index_threads_started() { return g_index_threads_started.load(); }
bool is_indexing(const std::string& root_key) { return indexing_project_roots().contains(root_key); }

}  // namespace index_testing

}  // namespace qyx::client::bridge
