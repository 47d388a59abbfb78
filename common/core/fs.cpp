#include "common/core/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  if (path.has_parent_path()) {
    if (auto r = ensure_dir(path.parent_path()); !r) return r;
  }
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text("open", tmp));
  auto w = write_all(fd, data, tmp);
  if (w && ::fsync(fd) != 0) w = std::unexpected(errno_text("fsync", tmp));
  ::close(fd);
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(path.c_str());
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      auto err = errno_text("rename", tmp);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
  }
  return {};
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

}  // namespace qyx::core
