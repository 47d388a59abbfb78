/*
 * Resolves paths against a project folder, refusing those that lead out of it, and reads files and
 * makes folders through that check. The check resolves links in both the root and the path before
 * comparing them, and accepts paths whose last parts do not exist yet. Paths with a ".qyx"
 * component take their project from the path itself; the reader for such files sends other paths
 * to a plain read without the check.
 */
#include "common/platform/project_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/core/fs.hpp"
#include "common/platform/git_exclude.hpp"

namespace qyx::platform {

namespace {

const std::string kOutside = "path leaves the project";

}  // namespace

std::expected<fs::path, std::string> project_file_path(const fs::path& project, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(project, ec);
  if (ec) return std::unexpected(kOutside);
  const fs::path& whole = path;
  // Any ".." is refused, even in "a/../b", which would stay inside. This must come before
  // lexically_normal, which would fold such parts away unseen.
  for (const auto& part : whole)
    if (part == "..") return std::unexpected(kOutside);
  // The longest part that exists, resolved; the rest must not start with a link (a dangling one
  // would be followed when the file is created).
  fs::path existing = whole.lexically_normal();
  fs::path rest;
  // Climbs until something exists, collecting the missing names: for /p/a/new/x.txt with only /p/a
  // present, existing ends as /p/a and rest as new/x.txt.
  while (!existing.empty() && existing != existing.root_path()) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) {
      // lstat succeeds on a link whose target is missing, while stat fails; that difference tells
      // a dangling link.
      if (S_ISLNK(st.st_mode) && ::stat(existing.c_str(), &st) != 0) return std::unexpected(kOutside);
      break;
    }
    // Only a missing entry lets the climb go on; on any other error, such as denied access, it is
    // unknown what stands there.
    if (errno != ENOENT) return std::unexpected(kOutside);
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);
  if (ec) return std::unexpected(kOutside);
  if (!core::path_is_within(real, root)) return std::unexpected(kOutside);
  if (!rest.empty()) real /= rest;
  return real;
}

std::optional<std::string> read_plain_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a link; links in the folders before
  // it are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the file tested is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // Room for the whole file at once: growing by doubling would hold two copies of a large one.
  out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it got any data; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_project_file(const fs::path& project, const fs::path& path) {
  auto real = project_file_path(project, path);
  if (!real) return std::nullopt;
  return read_plain_file(*real);
}

std::optional<fs::path> qyx_project_of(const fs::path& path) {
  std::optional<fs::path> found;
  fs::path prefix;
  for (const auto& part : path) {
    // The prefix does not hold this part yet, and the last match wins: /a/.qyx/b/.qyx/c gives
    // /a/.qyx/b, while .qyx/x gives ".".
    if (part == ".qyx") found = prefix.empty() ? fs::path(".") : prefix;
    prefix /= part;
  }
  return found;
}

std::optional<std::string> read_qyx_file(const fs::path& path) {
  if (auto project = qyx_project_of(path)) return read_project_file(*project, path);
  return core::read_file(path);
}

std::expected<fs::path, std::string> ensure_project_dir(const fs::path& project, const fs::path& dir) {
  auto real = project_file_path(project, dir);
  if (!real) return real;
  std::error_code ec;
  fs::create_directories(*real, ec);
  // An error counts only when the folder is not there afterwards.
  if (ec && !fs::is_directory(*real)) return std::unexpected(ec.message());
  if (auto owner = qyx_project_of(*real)) exclude_qyx_from_git(*owner);
  // A link raced in while the folders were made is caught here.
  return project_file_path(project, dir);
}

}  // namespace qyx::platform
