// Processes known only by a stored pid, such as one an earlier run of this program started:
// told apart from a newcomer that got the same pid by their start time.
#pragma once
#include <sys/types.h>

#include <optional>

namespace qyx::proc {

// The start time of a live process (clock ticks since boot, from /proc/<pid>/stat); nothing when
// it is gone or a zombie. With the pid it names one process for good.
std::optional<unsigned long long> process_start_time(pid_t pid);
// Signals the process `pid`, and the group it leads, only while it is still the process that
// started at `start`.
void signal_group_if_same(pid_t pid, unsigned long long start, int sig);

}  // namespace qyx::proc
