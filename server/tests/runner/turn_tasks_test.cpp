// The server's stop over the turn threads: stop_all raises every running task's token and the
// token of every task started after it, and wait_idle bounds the wait for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runner/turn_tasks.hpp"

using namespace std::chrono_literals;

namespace {

// Blocks until its stop token is raised, as a turn waiting on the model does.
void wait_for_stop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, stop, [] { return false; });
}

}  // namespace

TEST(TurnTasks, StopAllEndsRunningAndLaterTasks) {
  qyx::runner::TurnTasks tasks;
  for (int i = 0; i < 3; ++i) tasks.spawn(wait_for_stop);
  EXPECT_EQ(tasks.running(), 3u);
  EXPECT_FALSE(tasks.wait_idle(0ms));

  tasks.stop_all();
  EXPECT_TRUE(tasks.wait_idle(10s));

  // A task started after the stop finds its token raised from the start.
  std::atomic<bool> stopped_at_start{false};
  tasks.spawn([&](std::stop_token stop) { stopped_at_start = stop.stop_requested(); });
  EXPECT_TRUE(tasks.wait_idle(10s));
  EXPECT_TRUE(stopped_at_start);
}

// The idle release runs once a burst has ended, on the last task's thread: never while another
// task still runs, once per burst however the tasks end, not on the way out of a stop, and a
// wait_idle returns only after it.
TEST(TurnTasks, IdleReleaseRunsOnceWhenTheLastTaskEnds) {
  qyx::runner::TurnTasks tasks;
  std::atomic<int> releases{0};
  std::atomic<std::size_t> running_seen{99};
  tasks.set_idle_release([&] {
    running_seen = tasks.running();
    ++releases;
  });
  std::stop_source hold;
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < 4; ++i)
      tasks.spawn([token = hold.get_token()](std::stop_token) { wait_for_stop(token); });
    EXPECT_EQ(releases.load(), round - 1);
    hold.request_stop();
    ASSERT_TRUE(tasks.wait_idle(10s));
    EXPECT_EQ(releases.load(), round);
    EXPECT_EQ(running_seen.load(), 0u);
    hold = std::stop_source();
  }
  tasks.spawn(wait_for_stop);
  tasks.stop_all();
  ASSERT_TRUE(tasks.wait_idle(10s));
  EXPECT_EQ(releases.load(), 2);
}
