// Who may write a project's index: one process-wide build mutex for the writers of this
// process, and the project's .qyx/index.lock, held with flock, for the writers of all processes.
#pragma once
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

namespace qyx::index {

namespace fs = std::filesystem;

// Held by every writer of an index in this process (the build, the client's update, the
// repair), whatever the project, so that they queue here and not on the lock file. Never
// destroyed: watcher threads may build while the process ends.
std::mutex& index_build_mutex();

// Whether a writer of another process holds the project's index lock now (a writer of this
// process holds the build mutex too, and is waited for instead). Takes and lets go of the lock
// when it is free; false when there is no lock file.
bool index_locked_elsewhere(const fs::path& root);

// The project's index lock: an exclusive flock on .qyx/index.lock, held while the object lives.
// The file holds the holder's pid and a line feed and is never deleted (a deleted locked file
// would let a second writer lock a fresh one); the kernel releases the lock when the holder's
// descriptor closes, so a killed holder leaves nothing stale behind.
class IndexLock {
 public:
  // Tries 100 times, 50 ms apart; "index.lock занят: <root>" when another process held it all
  // along, or the system's error text when the file could not be opened.
  static std::expected<IndexLock, std::string> acquire(const fs::path& root);

  IndexLock(IndexLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  IndexLock& operator=(IndexLock&& other) noexcept;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  ~IndexLock();

 private:
  explicit IndexLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qyx::index
