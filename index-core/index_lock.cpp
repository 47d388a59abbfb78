// The build mutex and the project's index lock (see index_lock.hpp).
#include "index-core/index_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/core/os_error.hpp"
#include "index-core/index_files.hpp"

namespace qyx::index {

std::mutex& index_build_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

bool index_locked_elsewhere(const fs::path& root) {
  const int fd = ::open(index_lock_path(root).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of it when this took it
  if (held) {
    // This process's own writers hold the build mutex while they hold the lock.
    std::unique_lock mine(index_build_mutex(), std::try_to_lock);
    held = mine.owns_lock();
  }
  return held;
}

std::expected<IndexLock, std::string> IndexLock::acquire(const fs::path& root) {
  auto dir = ensure_index_dir(root);
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = index_lock_path(root);
  // O_NOFOLLOW: a link planted in place of the lock file is not followed to another file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(core::os_error_text(errno));
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
      }
      return IndexLock(fd);
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (attempt + 1 < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(fd);
  return std::unexpected("index.lock занят: " + root.string());
}

IndexLock& IndexLock::operator=(IndexLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

IndexLock::~IndexLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

}  // namespace qyx::index
