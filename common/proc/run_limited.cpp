/*
 * Polls one child in short waits until it exits, the limit passes or a stop is asked, and collects
 * its output only when it exited by itself.
 */
#include "common/proc/run_limited.hpp"

#include <algorithm>

namespace qyx::proc {

std::expected<LimitedRun, std::string> run_limited(const SpawnOptions& opts, std::chrono::milliseconds limit,
                                                   std::stop_token stop) {
  auto child = Child::spawn(opts);
  if (!child) return std::unexpected(std::move(child.error()));
  LimitedRun r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Negative once the deadline has passed; the clamp below still waits 1 ms, so even a zero
    // limit polls once. With 250 ms left the slices are about 100, 100 and 50.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Short slices so a raised stop token is seen soon.
    r.code = (*child)->wait_for(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(100)));
    if (r.code) break;
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (late || stop.stop_requested()) {
      // When the limit and a stop coincide, the limit wins.
      r.timed_out = late;
      (*child)->kill_tree();
      (*child)->wait_for(std::chrono::seconds(5));
      return r;
    }
  }
  r.out = (*child)->out();
  r.err = (*child)->err();
  return r;
}

}  // namespace qyx::proc
