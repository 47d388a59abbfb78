#include "common/platform/temp_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no random source: a guessable name is not an option
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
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
      const int err = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(w);
  }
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
    if (w.error() != EEXIST) return std::unexpected(w.error());
  }
  return std::unexpected(EEXIST);
}

RemoveOnExit::~RemoveOnExit() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace qyx::platform
