// Which process listens on a TCP port, and ending it: the netstat, tasklist and taskkill of the
// original design, read from /proc and done with a signal.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qyx::platform {

// The socket inodes of every LISTEN row for the local port in /proc/net/tcp and
// /proc/net/tcp6, in that order (one for IPv4 and one for IPv6 when both listen).
std::vector<unsigned long> listening_socket_inodes(std::uint16_t port);
// The process that holds the socket now, found through /proc/<pid>/fd; nothing when none of the
// processes this one may look into holds it.
std::optional<pid_t> socket_owner(unsigned long inode);
// /proc/<pid>/comm lower-cased, without its line end; empty when the process is gone.
std::string process_name(pid_t pid);
// SIGKILL; false when the process could not be signalled.
bool kill_process(pid_t pid);

}  // namespace qyx::platform
