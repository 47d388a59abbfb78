// The bounded in-call loop: every index once, and a worker's exception back on the caller; a
// call on a thread of the shared pool, and the pool itself.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/core/elastic_pool.hpp"
#include "common/core/parallel.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::core {
namespace {

using namespace std::chrono_literals;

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

TEST(OnOwnThread, RunsOnAnotherThreadReusedByTheNextCallAndHandsBackResultOrException) {
  const auto caller = std::this_thread::get_id();
  auto r = on_own_thread([&] { return std::make_unique<bool>(std::this_thread::get_id() != caller); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // Calls one after another start no thread each: the one the call before left idle takes it.
  const std::size_t threads = shared_pool().threads();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(on_own_thread([i] { return i; }), i);
  EXPECT_LE(shared_pool().threads(), threads);

  EXPECT_THROW(on_own_thread([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
}

// Jobs never wait behind each other, threads end once idle, and the pool's end waits for the
// jobs still running.
TEST(ElasticPool, AJobNeverQueuesIdleThreadsEndAndTheEndWaitsForRunningJobs) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, finished{0};
  {
    std::jthread releaser;  // goes after the pool, whose end it lets go
    ElasticPool pool(50ms);
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(pool.post([&] {
        ++started;
        while (!release) std::this_thread::yield();
        ++finished;
      }));
    // All eight run at once, each on a thread of its own.
    ASSERT_TRUE(qyx::testing::poll_until([&] { return started == 8; }));
    EXPECT_EQ(pool.threads(), 8u);
    release = true;
    ASSERT_TRUE(qyx::testing::poll_until([&] { return pool.threads() == 0; }));
    EXPECT_EQ(finished, 8);

    release = false;
    ASSERT_TRUE(pool.post([&] {
      ++started;
      while (!release) std::this_thread::yield();
      ++finished;
    }));
    ASSERT_TRUE(qyx::testing::poll_until([&] { return started == 9; }));
    releaser = std::jthread([&] {
      std::this_thread::yield();
      release = true;
    });
  }
  EXPECT_EQ(finished, 9);  // the pool went only after its last job had ended
}

}  // namespace
}  // namespace qyx::core
