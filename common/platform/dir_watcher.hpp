// A recursive watcher of one folder tree on inotify: a watch on the root and on every folder
// below it, added as folders appear, reporting the paths that were created, changed, removed,
// renamed or touched. One reader thread per watcher; the calls are not thread-safe.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qyx::platform {

namespace fs = std::filesystem;

struct WatchBatch {
  std::vector<fs::path> paths;  // absolute: a watched folder joined with the entry's name
  bool overflow = false;        // the kernel dropped events: anything may have changed
  bool closed = false;          // the root itself went away; no further events come
};

class DirWatcher {
 public:
  // Whether a folder (given relative to the root) is left unwatched, with everything below it.
  using SkipFolder = std::function<bool(const fs::path& relative)>;

  // Watches `root` (a folder, or a single file) and, for a folder, every folder below it that
  // `skip` lets through. A folder that cannot be watched (the per-user watch limit) is left out.
  static std::expected<std::unique_ptr<DirWatcher>, std::string> open(const fs::path& root, SkipFolder skip);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Waits for events until `deadline` (none: without limit) and answers what arrived; an empty
  // batch when the deadline passed first.
  WatchBatch wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Watches in use.
  std::size_t watch_count() const { return dirs_.size(); }

 private:
  DirWatcher(int fd, fs::path root, SkipFolder skip) : fd_(fd), root_(std::move(root)), skip_(std::move(skip)) {}
  void add_tree(const fs::path& dir);
  void drop_tree(const fs::path& dir);
  void read_events(WatchBatch& out);

  int fd_;
  int root_wd_ = -1;
  fs::path root_;
  SkipFolder skip_;
  std::unordered_map<int, fs::path> dirs_;
};

}  // namespace qyx::platform
