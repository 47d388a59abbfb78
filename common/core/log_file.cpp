#include "common/core/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/core/fs.hpp"
#include "common/core/redact.hpp"

namespace qyx::core {

namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

namespace fs = std::filesystem;

std::atomic<void (*)()> rotation_hook{nullptr};

bool over_limit(const LogFile& file) {
  std::error_code ec;
  auto size = fs::file_size(file.path, ec);
  return !ec && size > file.rotate_bytes;
}

void rotate(const LogFile& file) {
  if (auto hook = rotation_hook.load()) hook();
  std::error_code ec;
  const std::string base = file.path.string();
  for (int n = file.copies - 1; n >= 1; --n) {
    fs::path from = base + "." + std::to_string(n);
    if (fs::exists(from, ec)) fs::rename(from, base + "." + std::to_string(n + 1), ec);
  }
  if (file.copies > 0) fs::rename(file.path, base + ".1", ec);
}

// The rotation under the lock file; without the lock (it cannot be opened) it goes ahead, as a
// lost copy is better than a file that grows without bound.
void rotate_locked(const LogFile& file) {
  const std::string lock_path = file.path.string() + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, file.mode);
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (over_limit(file)) rotate(file);
  if (fd >= 0) ::close(fd);  // closing releases the lock
}

}  // namespace

void set_log_rotation_hook(void (*hook)()) { rotation_hook.store(hook); }

void append_log_line(const LogFile& file, std::string_view line) {
  std::string text = redact_secrets(line);
  text += '\n';
  std::lock_guard lk(log_mutex());
  if (file.rotate_bytes > 0 && over_limit(file)) {
    if (file.lock_rotation) rotate_locked(file);
    else rotate(file);
  }
  (void)append_file(file.path, text, file.mode);
}

}  // namespace qyx::core
