// The argument and environment vectors of an exec, made before a spawn or fork (inside the
// proc layer only).
#pragma once
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "common/proc/process.hpp"

namespace qyx::proc {

struct ExecArgs {
  std::vector<std::string> env_store;
  std::vector<char*> argv;  // null-terminated
  std::vector<char*> envp;  // null-terminated; empty when the environment is inherited
  // The environment to pass: envp, or the current one.
  char** env() const;
};

// Pointers into opts.argv: opts must outlive the result.
ExecArgs exec_args(const SpawnOptions& opts);

// Between fork and exec (async-signal-safe): the child's own session or process group, no
// blocked signal, and SIGPIPE back at its default (this program ignores it).
void child_own_group_and_signals(bool new_session);

// Between fork and exec (async-signal-safe): every inherited descriptor above the standard
// streams closed except `keep` (the status pipe, which closes on exec), then the exec (a name
// without "/" looked up in PATH). Returns only when the exec failed, with errno set.
void child_close_and_exec(int keep, char* const argv[], char* const env[]);

// Forks and execs the child of `opts` as the spawn would (streams, folder, group or session,
// signals), with SIGTERM as its parent-death signal. `out_w` and `err_w` are the write ends of
// the output pipes (-1 when not piped). The child's pid, or the system's text of the failure
// (exec failure included).
std::expected<pid_t, std::string> spawn_bound_to_parent(const SpawnOptions& opts, const ExecArgs& args, int out_w,
                                                        int err_w);

// What a tree guard tells its starter over the status pipe, in this order: Started (the
// program's pid) or Failed (errno of the fork or the exec), then Ended (the program's wait
// status) once it has ended.
struct GuardRecord {
  enum Kind : int { Started = 0, Failed = 1, Ended = 2 } kind;
  int value;
};

struct GuardedStart {
  pid_t guard;      // this process's child: reap it, signal its group and descendants
  pid_t program;    // the program, the guard's child
  int status_fd;    // the read end of the status pipe, non-blocking; the caller closes it
};

// A stream of the program: a descriptor to put there, /dev/null, or the one this process has.
inline constexpr int kNullStream = -1;
inline constexpr int kInheritStream = -2;

// Starts the program of `opts` (folder, session, memory limit; streams from `streams` for 0,
// 1 and 2) under a tree guard (tree_guard.cpp): its whole tree ends when this process ends.
// The descriptors in `streams` stay open here; the caller closes them.
std::expected<GuardedStart, std::string> spawn_guarded(const SpawnOptions& opts, const ExecArgs& args,
                                                       const int streams[3]);
bool children_guarded_by_default();

}  // namespace qyx::proc
