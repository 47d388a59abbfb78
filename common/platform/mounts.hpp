// Which file system a path lies on, from the kernel's table of this process's mounts.
#pragma once
#include <filesystem>

namespace qyx::platform {

namespace fs = std::filesystem;

inline const fs::path kSelfMountInfo = "/proc/self/mountinfo";

// True when `path` lies on a remote file system (nfs, nfs4, cifs, smb3, smbfs, fuse.sshfs, 9p,
// ceph, glusterfs, afs), judged by the mount of `mountinfo` whose mount point is the longest
// prefix of the path with its links resolved; also true when the path does not exist or no
// mount holds it (no root to judge), and when the table cannot be read.
bool is_network_path(const fs::path& path, const fs::path& mountinfo = kSelfMountInfo);

}  // namespace qyx::platform
