/*
 * Gives the file actions their shared ground: system errors turned into text, whole-file reads and
 * whole-file replacement. Reads collect raw bytes first and check for UTF-8 on top of that, so
 * text and binary callers share one loop. Replacement records the old file's mode and owner before
 * it writes, because afterwards a different file stands under the name. Failures travel as strings
 * inside std::expected, ready for fs_error to wrap.
 */
#include "bridge/fs_common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::client::bridge {

std::optional<std::string> real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free once copied.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out = r;
  std::free(r);
  return out;
}

nlohmann::json fs_error(std::string text) { return {{"error", std::move(text)}}; }

// For ENOENT, which is 2 on Linux, this gives "No such file or directory (os error 2)".
std::string system_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<std::string, std::string> read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  std::string data;
  struct stat st {};
  // Opening a folder read-only succeeds on Linux, so it is turned away here, before the read loop.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(system_error_text(EISDIR));
  }
  // The size is only a hint for the reservation. The loop reads until end of file, so files that
  // report size 0, as those in /proc do, and files that grow meanwhile are still read to their
  // end.
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(system_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::expected<std::string, std::string> read_file_text(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!core::is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
  return bytes;
}

namespace {

// The mode new files get from open(2): 0666 less the process's umask, read without changing it.
unsigned new_file_mode() {
  unsigned mask = 022;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) {
      // The line reads like "Umask:\t0022": 6 skips the label, strtoul skips the blank, and the
      // digits are octal. With 022 the result is 0666 & ~022 = 0644.
      mask = static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

}  // namespace

std::expected<void, std::string> replace_file_content(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) {
    if (auto real = real_path(path)) target = std::move(*real);
    if (S_ISDIR(st.st_mode)) return std::unexpected(system_error_text(EISDIR));
  }
  // 07777 keeps the set-id and sticky bits along with the permissions and drops the file type
  // bits.
  const unsigned mode = existed ? (st.st_mode & 07777) : new_file_mode();
  if (auto w = core::write_atomic(target, data, mode); !w) return std::unexpected(w.error());
  if (existed) {
    // The temporary file was created under the umask and by this user: give the old bits and
    // owner back (the owner only where the system allows it).
    struct stat now {};
    if (::stat(target.c_str(), &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid))
      if (::chown(target.c_str(), st.st_uid, st.st_gid) != 0) { /* not allowed: keep ours */ }
    ::chmod(target.c_str(), mode);  // after chown, which may clear set-id bits
  }
  return {};
}

// The pieces are views into the caller's text, which must outlive them. "a\nb" gives "a\n" and
// "b"; joined in order, the pieces restore the text exactly.
std::vector<std::string_view> split_keep_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

}  // namespace qyx::client::bridge

namespace qyx::client::bridge {

std::optional<std::string> lower_extension(std::string_view path) {
  const std::string ext = std::filesystem::path(std::string(path)).extension().string();
  // Size below 2 covers both no extension and a bare trailing dot, as in "name.".
  if (ext.size() < 2 || !core::is_valid_utf8(ext)) return std::nullopt;
  return core::unicode_lower(std::string_view(ext).substr(1));
}

}  // namespace qyx::client::bridge
