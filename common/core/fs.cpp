#include "common/core/fs.hpp"
#include "common/core/os_error.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace qyx::core {

static std::string errno_text(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

std::expected<void, std::string> ensure_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Walk down from the first missing ancestor so each created level gets 0700.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("mkdir", *it));
  }
  if (!fs::is_directory(dir, ec)) return std::unexpected("not a folder: " + dir.string());
  return {};
}

static std::expected<void, std::string> write_all(int fd, std::string_view data, const fs::path& p) {
  const char* ptr = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, ptr, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("write", p));
    }
    ptr += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// The temporary files of one target: "." + its name (cut so the whole fits a name's 255 bytes)
// + ".tmp-" + the writer's pid + "-" + a number. The pid tells a write in progress from one a
// killed process left behind.
std::string temp_prefix(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.size() > 200) name.resize(200);
  return "." + name + ".tmp-";
}

std::optional<pid_t> writer_pid(std::string_view rest) {
  pid_t pid = 0;
  std::size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 10; ++i) pid = pid * 10 + (rest[i] - '0');
  if (i == 0 || i >= rest.size() || rest[i] != '-' || pid <= 0) return std::nullopt;
  return pid;
}

// Removes the temporaries of `prefix` in `dir` whose writer is gone (killed mid-write).
void remove_stale_temps(const fs::path& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    auto pid = writer_pid(name.substr(prefix.size()));
    if (!pid || *pid == self) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to judge
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// Flushes a folder's entries (a rename in it) to disk. File systems that cannot sync a folder
// say so with EINVAL; that is no failure.
std::expected<void, std::string> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open folder", dir));
  std::expected<void, std::string> r;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) r = std::unexpected(errno_text("fsync folder", dir));
  ::close(fd);
  return r;
}

}  // namespace

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  return write_atomic(path, data, mode, AtomicWriteHooks{});
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view data, unsigned mode,
                                              const AtomicWriteHooks& hooks) {
  if (path.filename().empty()) return std::unexpected("write " + path.string() + ": not a file name");
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path()) {
    if (auto r = ensure_dir(dir); !r) return r;
  }
  const std::string prefix = temp_prefix(path);
  const std::string stem = prefix + std::to_string(::getpid()) + "-";
  static std::atomic<std::uint64_t> counter{0};
  fs::path tmp;
  int fd = -1;
  // A name taken already (a leftover of an earlier process with this pid) just moves on.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / (stem + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(errno_text("create a temporary file for", path));
  }
  if (fd < 0) return std::unexpected(errno_text("create a temporary file for", path));
  auto w = write_all(fd, data, path);
  if (w && ::fsync(fd) != 0) w = std::unexpected(errno_text("fsync", path));
  if (::close(fd) != 0 && w) w = std::unexpected(errno_text("close", path));
  // rename(2) swaps the name atomically: readers see the old file or the new one, and the old
  // one stays whole when anything before this point or the rename itself fails.
  if (w && hooks.before_rename) hooks.before_rename();
  if (w && ::rename(tmp.c_str(), path.c_str()) != 0) {
    w = std::unexpected(errno_text("replace", path));
    ::unlink(tmp.c_str());
    if (hooks.after_rename) hooks.after_rename();
    return w;
  }
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (hooks.after_rename) hooks.after_rename();
  remove_stale_temps(dir, prefix);
  return sync_dir(dir);
}

std::expected<void, std::string> append_file(const fs::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text("open", path));
  auto w = write_all(fd, data, path);
  ::close(fd);
  return w;
}

std::optional<std::string> read_file(const fs::path& path) {
  // Plain read(2) into a buffer sized from the file, growing if the file grows meanwhile
  // (a log being appended to): one copy instead of a stream's several.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  std::size_t size = 0;
  out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
  for (;;) {
    if (size == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(size);
  return out;
}

std::string read_error_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error_text(errno);
  struct stat st {};
  const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return os_error_text(dir ? EISDIR : EIO);
}

bool path_is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator of `outer`
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace qyx::core
