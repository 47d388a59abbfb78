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

}  // namespace qyx::proc
