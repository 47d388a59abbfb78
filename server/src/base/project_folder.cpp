/*
 * Judges a folder first by its path text, then by what the file system says. The normalised path
 * is matched against the system folders, and its link-resolved form is matched again. Owner and
 * write access are looked at last, once the folder is known to exist.
 */
#include "base/project_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "common/core/strings.hpp"

namespace qyx::base {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 23> kSystemFolders = {
    "/",      "/bin",  "/boot", "/dev",  "/etc",   "/home", "/lib",  "/lib32",      "/lib64", "/libx32", "/media", "/mnt",
    "/opt",   "/proc", "/run",  "/sbin", "/snap",  "/srv",  "/sys",  "/tmp",        "/usr",   "/var",    "/lost+found"};
// Pseudo file systems: nothing in them is a project.
constexpr std::array<std::string_view, 3> kSystemTrees = {"/dev", "/proc", "/sys"};

std::string refusal(std::string_view path) {
  return "project: нужен абсолютный путь к папке проекта, получено \"" + std::string(core::utf8_prefix(path, 200)) + "\"";
}

// The path without "." and ".." steps and trailing slashes.
std::string normal(const fs::path& p) {
  // lexically_normal keeps a trailing slash: "/usr/../etc/" becomes "/etc/", which would not equal
  // "/etc" in the list. The size test leaves the root as "/".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_system_folder(const std::string& p) {
  // The character after the prefix must be a slash, so "/dev/shm" matches while "/devel" does not.
  for (std::string_view tree : kSystemTrees)
    if (p.starts_with(tree) && (p.size() == tree.size() || p[tree.size()] == '/')) return true;
  std::error_code ec;
  for (std::string_view f : kSystemFolders) {
    if (p == f) return true;
    // /bin may be a link to /usr/bin: the folder it names counts as well.
    const fs::path real = fs::canonical(fs::path(f), ec);
    // Each canonical call sets ec afresh, so a listed folder that is absent on this machine is
    // skipped without affecting the next one.
    if (!ec && p == normal(real)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> project_folder_refusal(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return refusal(path);
  const std::string given = normal(fs::path(std::string(path)));
  if (is_system_folder(given)) return refusal(path);
  std::error_code ec;
  // The second match catches a link elsewhere, such as one in a home folder that leads to /etc.
  const fs::path real = fs::canonical(fs::path(given), ec);
  if (ec) return std::nullopt;  // not there yet
  if (is_system_folder(normal(real))) return refusal(path);
  struct stat st{};
  if (::stat(real.c_str(), &st) == 0 && st.st_uid != ::geteuid() && ::access(real.c_str(), W_OK) != 0)
    return refusal(path);
  return std::nullopt;
}

}  // namespace qyx::base
