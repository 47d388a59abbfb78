#include "common/platform/mounts.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qyx::platform {
namespace {

constexpr std::array<std::string_view, 10> kRemoteTypes = {"nfs",  "nfs4", "cifs", "smb3",      "smbfs",
                                                           "fuse.sshfs", "9p", "ceph", "glusterfs", "afs"};

// mountinfo writes a blank, a tab, a line feed and a backslash in a field as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether `mount` is `path` or one of its ancestors, compared by whole components.
bool holds(const std::string& mount, const std::string& path) {
  if (mount == "/") return true;
  if (path.compare(0, mount.size(), mount) != 0) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

bool is_network_path(const fs::path& path, const fs::path& mountinfo) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return true;
  const std::string target = real.string();
  std::ifstream in(mountinfo);
  if (!in) return true;
  std::size_t best_len = 0;
  bool found = false;
  bool remote = true;
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super
    std::istringstream fields(line);
    std::vector<std::string> head;
    std::string f;
    while (fields >> f && f != "-") head.push_back(f);
    std::string type;
    if (head.size() < 5 || !(fields >> type)) continue;
    const std::string mount = unescape_octal(head[4]);
    if (!holds(mount, target)) continue;
    // Of equal mount points the later line is the one on top.
    if (found && mount.size() < best_len) continue;
    found = true;
    best_len = mount.size();
    remote = false;
    for (std::string_view t : kRemoteTypes)
      if (type == t) remote = true;
  }
  return !found || remote;
}

}  // namespace qyx::platform
