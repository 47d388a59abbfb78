#include "common/core/fs.hpp"
#include "common/core/file_stamp.hpp"
#include "common/core/os_error.hpp"
#include "common/core/parallel.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <fstream>
#include <thread>
#include <set>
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

// All of `pieces` in order, with as few writev(2) calls as Linux's limit of 1024 pieces a call
// allows.
constexpr std::size_t kIovMax = 1024;

static std::expected<void, std::string> write_all(int fd, std::span<const std::string_view> pieces, const fs::path& p) {
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(pieces.size(), kIovMax));
  std::size_t next = 0;
  while (next < pieces.size() || !iov.empty()) {
    while (iov.size() < kIovMax && next < pieces.size()) {
      const auto piece = pieces[next++];
      if (!piece.empty()) iov.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    }
    if (iov.empty()) break;
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("write", p));
    }
    // Drop what was written; a piece written in part keeps its rest.
    std::size_t done = 0;
    auto left = static_cast<std::size_t>(n);
    while (done < iov.size() && left >= iov[done].iov_len) left -= iov[done++].iov_len;
    if (done < iov.size()) {
      iov[done].iov_base = static_cast<char*>(iov[done].iov_base) + left;
      iov[done].iov_len -= left;
    }
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(done));
  }
  return {};
}

static std::expected<void, std::string> write_all(int fd, std::string_view data, const fs::path& p) {
  return write_all(fd, std::span<const std::string_view>(&data, 1), p);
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

// Removes the temporaries of the given prefixes in `dir` whose writer is gone (killed mid-write).
void remove_stale_temps(const fs::path& dir, const std::set<std::string, std::less<>>& prefixes) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    auto temp = parse_temp_file_name(e->d_name);
    if (!temp || !prefixes.contains("." + temp->target + ".tmp-") || temp->pid == self) continue;
    if (::kill(static_cast<pid_t>(temp->pid), 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to judge
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// A new temporary file for `path` in `dir`, created exclusively: its descriptor and name.
std::expected<std::pair<int, fs::path>, std::string> create_temp(const fs::path& dir, const fs::path& path,
                                                                 unsigned mode) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string stem = temp_prefix(path) + std::to_string(::getpid()) + "-";
  // A name taken already (a leftover of an earlier process with this pid) just moves on.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path tmp = dir / (stem + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    if (errno != EEXIST) break;
  }
  return std::unexpected(errno_text("create a temporary file for", path));
}

}  // namespace

std::optional<TempFileName> parse_temp_file_name(std::string_view name) {
  const auto mark = name.rfind(".tmp-");
  if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) return std::nullopt;
  std::string_view rest = name.substr(mark + 5);
  std::int64_t pid = 0;
  std::size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 10; ++i) pid = pid * 10 + (rest[i] - '0');
  if (i == 0 || i >= rest.size() || rest[i] != '-' || pid <= 0) return std::nullopt;
  const std::string_view number = rest.substr(i + 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return TempFileName{std::string(name.substr(1, mark - 1)), pid};
}

std::expected<void, std::string> sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open folder", dir));
  std::expected<void, std::string> r;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) r = std::unexpected(errno_text("fsync folder", dir));
  ::close(fd);
  return r;
}

std::expected<void, std::string> sync_tree(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> dirs{root};
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      dirs.push_back(it->path());
    } else if (fs::is_regular_file(st)) {
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return std::unexpected(errno_text("open", it->path()));
      const bool ok = ::fsync(fd) == 0;
      ::close(fd);
      if (!ok) return std::unexpected(errno_text("fsync", it->path()));
    }
  }
  if (ec) return std::unexpected("sync " + root.string() + ": " + ec.message());
  // Children before parents, so each folder is flushed after the entries made in it.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    if (auto r = sync_dir(*it); !r) return r;
  return {};
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  return write_atomic(path, data, mode, AtomicWriteHooks{});
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view data, unsigned mode,
                                              const AtomicWriteHooks& hooks) {
  return write_atomic(path, std::span<const std::string_view>(&data, 1), mode, hooks);
}

namespace {

std::expected<void, std::string> replace_file(const fs::path& path, std::span<const std::string_view> pieces,
                                              unsigned mode, const AtomicWriteHooks& hooks, bool synced) {
  if (path.filename().empty()) return std::unexpected("write " + path.string() + ": not a file name");
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path()) {
    if (auto r = ensure_dir(dir); !r) return r;
  }
  auto temp = create_temp(dir, path, mode);
  if (!temp) return std::unexpected(temp.error());
  const auto [fd, tmp] = *temp;
  auto w = write_all(fd, pieces, path);
  if (w && synced && ::fsync(fd) != 0) w = std::unexpected(errno_text("fsync", path));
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
  remove_stale_temps(dir, {temp_prefix(path)});
  return synced ? sync_dir(dir) : std::expected<void, std::string>{};
}

}  // namespace

std::expected<void, std::string> write_atomic(const fs::path& path, std::span<const std::string_view> pieces,
                                              unsigned mode, const AtomicWriteHooks& hooks) {
  return replace_file(path, pieces, mode, hooks, true);
}

std::expected<void, std::string> write_cache_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  return replace_file(path, std::span<const std::string_view>(&data, 1), mode, AtomicWriteHooks{}, false);
}

AtomicBatch::AtomicBatch(fs::path dir, unsigned mode, AtomicWriteHooks hooks)
    : dir_(std::move(dir)), mode_(mode), hooks_(hooks) {}

AtomicBatch::~AtomicBatch() {
  for (const auto& p : pending_) ::unlink(p.tmp.c_str());
}

std::expected<void, std::string> AtomicBatch::add(const std::string& name, std::string_view data) {
  const fs::path path = dir_ / name;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return std::unexpected("write " + path.string() + ": not a file name");
  if (pending_.empty())
    if (auto r = ensure_dir(dir_); !r) return r;
  auto temp = create_temp(dir_, path, mode_);
  if (!temp) return std::unexpected(temp.error());
  const auto [fd, tmp] = *temp;
  auto w = write_all(fd, data, path);
  // The disk starts on the data now; commit() waits for all of it at once.
  if (w) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd) != 0 && w) w = std::unexpected(errno_text("close", path));
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  pending_.push_back(Pending{tmp, path});
  return {};
}

std::expected<void, std::string> AtomicBatch::commit() {
  if (pending_.empty()) return {};
  // Every temporary's data is on disk before any rename. The syncs run side by side: the file
  // system commits its journal for several at once, where one after another each waits for its
  // own commit (a sync of the whole file system would also wait for other programs' writes).
  std::vector<std::string> errors(pending_.size());
  parallel_for(pending_.size(), 8, [&](std::size_t i) {
    const int fd = ::open(pending_[i].tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) errors[i] = errno_text("fsync", pending_[i].target);
    if (fd >= 0) ::close(fd);
  });
  for (std::size_t i = 0; i < errors.size(); ++i)
    if (!errors[i].empty()) {
      failed_ = pending_[i].target;
      return std::unexpected(errors[i]);
    }
  std::set<std::string, std::less<>> prefixes;
  std::expected<void, std::string> result;
  std::size_t done = 0;
  for (; done < pending_.size(); ++done) {
    const auto& p = pending_[done];
    if (hooks_.before_rename) hooks_.before_rename();
    const bool renamed = ::rename(p.tmp.c_str(), p.target.c_str()) == 0;
    if (!renamed) {
      result = std::unexpected(errno_text("replace", p.target));
      failed_ = p.target;
    }
    if (hooks_.after_rename) hooks_.after_rename();
    if (!renamed) break;
    prefixes.insert(temp_prefix(p.target));
  }
  // What was renamed is no temporary any more; the rest goes with the batch.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  remove_stale_temps(dir_, prefixes);
  if (auto s = sync_dir(dir_); !s && result) result = s;
  return result;
}

std::expected<void, std::string> write_fd(int fd, std::string_view data, const fs::path& path) {
  return write_all(fd, data, path);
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

std::optional<FileStamp> file_stamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (st.st_mtim.tv_sec < 0 || ns <= 0) return std::nullopt;
  return FileStamp{ns, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_dev)};
}

}  // namespace qyx::core
