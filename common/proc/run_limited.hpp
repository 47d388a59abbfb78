// A child run to its end under a time limit: past the limit, or when the caller's stop token is
// raised, its whole process group is killed, so no outside program holds a thread forever.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "common/proc/process.hpp"

namespace qyx::proc {

struct LimitedRun {
  std::optional<int> code;  // nothing: killed at the limit or on stop
  bool timed_out = false;
  std::string out, err;
};

// Starts the program and waits for it; the failure is the spawn error (the system's text).
std::expected<LimitedRun, std::string> run_limited(const SpawnOptions& opts, std::chrono::milliseconds limit,
                                                   std::stop_token stop = {});

}  // namespace qyx::proc
