// The bounded in-call loop: every index once, and a worker's exception back on the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "common/core/parallel.hpp"

namespace qyx::core {
namespace {

TEST(ParallelFor, EveryIndexOnceAndAWorkersExceptionReachesTheCaller) {
  for (std::size_t workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    std::vector<std::atomic<int>> seen(1000);
    parallel_for(seen.size(), workers, [&](std::size_t i) { seen[i].fetch_add(1); });
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1);

    // Every index throws, so whichever worker runs first fails: on more than one thread that is
    // a worker's exception, which once ended the process instead of reaching the caller.
    std::atomic<int> calls{0};
    EXPECT_THROW(parallel_for(1000, workers,
                              [&](std::size_t) {
                                calls.fetch_add(1);
                                throw std::runtime_error("step failed");
                              }),
                 std::runtime_error);
    // Each worker stops at its first failure, and none takes an index after another failed.
    EXPECT_LE(calls.load(), static_cast<int>(workers));
  }
}

}  // namespace
}  // namespace qyx::core
