// The argument and environment vectors of an exec, made before a spawn or fork (inside the
// proc layer only).
#pragma once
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

}  // namespace qyx::proc
