/*
 * Makes private folders and files under random names, finds this user's leftover work folders
 * again by those names, and removes the ones nobody holds. The makers draw a suffix, try an
 * exclusive create and go on to the next name when one is taken, so the create itself is the
 * check. Cleanup rests on flock: a HeldFolder keeps its lock through an open descriptor, and
 * pruning removes a folder only after getting that lock without waiting. A run must therefore keep
 * its HeldFolder alive while it uses the folder.
 */
#include "common/platform/temp_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qyx::platform {

namespace {
constexpr int kNameTries = 100;
}

fs::path temp_dir() {
  if (const char* t = std::getenv("TMPDIR")) {
    std::string_view v(t);
    if (v.find_first_not_of(" \t\r\n") != std::string_view::npos) return fs::path(v);
  }
  return "/tmp";
}

std::string random_suffix() {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from what it
  // has.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no random source: a guessable name is not an option
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // High half first: byte 0xA7 becomes "a7", so 8 bytes make the 16 digits that own_work_dirs
  // looks for.
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::expected<fs::path, std::string> make_private_dir(const fs::path& parent, std::string_view prefix,
                                                      const std::function<std::string()>& suffix) {
  for (int i = 0; i < kNameTries; ++i) {
    fs::path dir = parent / (std::string(prefix) + suffix());
    // mkdir never follows a link or reuses an entry: a planted name fails with EEXIST.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected("mkdir " + dir.string() + ": " + std::strerror(errno));
  }
  return std::unexpected(std::string(std::strerror(EEXIST)));
}

std::expected<fs::path, std::string> make_private_work_dir(std::string_view prefix) {
  return make_private_dir(temp_dir(), prefix);
}

std::expected<void, int> write_new_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that takes nothing sets no errno, so EIO stands in; trying again could loop
      // forever.
      const int err = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(w);
  }
  // close may report a write error that came late, so the data counts as written only once it
  // succeeds.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::expected<fs::path, int> write_private_file(const fs::path& parent, std::string_view prefix, std::string_view ext,
                                                std::string_view data, const std::function<std::string()>& suffix) {
  for (int i = 0; i < kNameTries; ++i) {
    fs::path file = parent / (std::string(prefix) + suffix() + std::string(ext));
    auto w = write_new_file(file, data);
    if (w) return file;
    // Only a taken name earns another try; other errors, such as a missing parent, would not go
    // away with a new suffix.
    if (w.error() != EEXIST) return std::unexpected(w.error());
  }
  return std::unexpected(EEXIST);
}

std::vector<fs::path> own_work_dirs(std::string_view prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list, and an error on the way ends the walk with
  // what was found so far.
  for (fs::directory_iterator it(temp_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string file_name = p.filename().native();
    std::string_view name = file_name;
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    if (name.size() != 16 || !std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      continue;
    // lstat: a link is never followed; the shared temporary folder's sticky bit keeps another
    // user from swapping our own folder afterwards.
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    out.push_back(p);
  }
  return out;
}

HeldFolder::HeldFolder(const fs::path& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Waits while another descriptor holds the lock. The kernel drops it when the descriptor closes,
  // so a killed process leaves nothing locked.
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

HeldFolder& HeldFolder::operator=(HeldFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source must forget the descriptor, or its destructor would close it and drop the lock
    // held here.
    o.fd_ = -1;
  }
  return *this;
}

std::size_t prune_unheld_work_dirs(std::string_view prefix) {
  std::size_t removed = 0;
  for (const fs::path& p : own_work_dirs(prefix)) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The lock belongs to the open description, not the process, so this fresh descriptor is
    // refused even when the HeldFolder lives in this same process.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    std::error_code ec;
    if (free && fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed;
    ::close(fd);
  }
  return removed;
}

RemoveOnExit::~RemoveOnExit() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace qyx::platform
