/*
 * Leads from a TCP port to the process listening on it, and can end that process. The calls form a
 * chain: the kernel's socket tables give inodes for a port, a walk over the open descriptors of
 * the processes turns an inode into a pid, and the pid serves for the name or the signal. Nothing
 * is cached, so an inode or pid describes only the moment it was looked up.
 */
#include "common/platform/listeners.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/core/fs.hpp"
#include "common/core/strings.hpp"

namespace qyx::platform {

namespace {

// Rows of /proc/net/tcp*: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout
// inode ..."; the local address ends in ":PPPP" (hex) and LISTEN is state 0A.
void collect_listeners(const char* table, std::uint16_t port, std::vector<unsigned long>& out) {
  auto text = core::read_file(table);
  if (!text) return;
  std::size_t pos = text->find('\n');  // past the heading
  while (pos != std::string::npos && pos + 1 < text->size()) {
    std::size_t end = text->find('\n', pos + 1);
    std::string line = text->substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    // Leaves the position on the line feed before the next row; npos after the last row ends the
    // loop.
    pos = end;
    char local[64] = {0}, state[8] = {0};
    unsigned long inode = 0;
    // The inode is the tenth column. The widths 63 and 7 leave room for the closing zero, and a
    // row that does not yield all three values is skipped.
    if (std::sscanf(line.c_str(), " %*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &inode) != 3) continue;
    if (std::strcmp(state, "0A") != 0 || inode == 0) continue;
    const char* colon = std::strrchr(local, ':');
    if (!colon) continue;
    // The port is in hex: "0100007F:1F90" gives 1F90, which is 8080.
    if (std::strtoul(colon + 1, nullptr, 16) == port) out.push_back(inode);
  }
}

}  // namespace

std::vector<unsigned long> listening_socket_inodes(std::uint16_t port) {
  std::vector<unsigned long> out;
  collect_listeners("/proc/net/tcp", port, out);
  collect_listeners("/proc/net/tcp6", port, out);
  return out;
}

std::optional<pid_t> socket_owner(unsigned long inode) {
  // The link of a socket's descriptor reads like "socket:[12345]", so the whole text can be
  // compared.
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<pid_t> found;
  while (!found) {
    dirent* ent = ::readdir(proc);
    if (!ent) break;
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    // Only names made of digits alone are processes; "self" or "net" give 0 here and are passed
    // over.
    if (pid <= 0 || *end) continue;
    const std::string fd_dir = std::string("/proc/") + ent->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's process, or gone
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink writes no closing zero; the byte held back in the size above makes room for it.
      target[n] = 0;
      if (want == target) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

std::string process_name(pid_t pid) {
  auto text = core::read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!text) return {};
  // The kernel cuts comm to 15 characters, so a longer program name comes back shortened.
  return core::ascii_lower(core::trim(*text));
}

// A pid of 0 or below would signal a whole group of processes instead of one.
bool kill_process(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

}  // namespace qyx::platform
