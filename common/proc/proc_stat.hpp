// Processes known only by a stored pid, such as one an earlier run of this program started:
// told apart from a newcomer that got the same pid by their start time.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace qyx::proc {

// The start time of a live process (clock ticks since boot, from /proc/<pid>/stat); nothing when
// it is gone or a zombie. With the pid it names one process for good.
std::optional<unsigned long long> process_start_time(pid_t pid);
struct MarkedProcess {
  pid_t pid = 0, ppid = 0;
  unsigned long long start = 0;
};
// The live processes of this user (this one aside) whose starting environment holds `entry`
// ("NAME=value") exactly: a mark a program hands down to everything it starts.
std::vector<MarkedProcess> processes_with_env(std::string_view entry);

// Signals the process `pid`, and the group it leads, only while it is still the process that
// started at `start`.
void signal_group_if_same(pid_t pid, unsigned long long start, int sig);

}  // namespace qyx::proc
