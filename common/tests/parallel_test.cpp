// The bounded in-call loop: every index once, and a worker's exception back on the caller; a
// call on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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

std::atomic<int> scratch_freed{0};
struct Scratch {
  std::string buffer;
  ~Scratch() { scratch_freed.fetch_add(1); }
};

TEST(OnOwnThread, RunsOnAThreadThatHasEndedByTheReturnAndHandsBackResultOrException) {
  const auto caller = std::this_thread::get_id();
  scratch_freed = 0;
  auto r = on_own_thread([&] {
    thread_local Scratch scratch;  // a thread's scratch buffer, as a tokenizer keeps one
    scratch.buffer.assign(1 << 16, 'x');
    return std::make_unique<bool>(std::this_thread::get_id() != caller);
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(scratch_freed.load(), 1);  // its thread ended before the call returned

  EXPECT_THROW(on_own_thread([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
}

}  // namespace
}  // namespace qyx::core
