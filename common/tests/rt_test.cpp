// The bounded channel and the watchable cancel cell.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/rt/cancel_cell.hpp"
#include "common/rt/blocking_pool.hpp"
#include "common/rt/channel.hpp"
#include "common/rt/pause.hpp"
#include "common/rt/fair_semaphore.hpp"
#include "common/rt/stop_group.hpp"
#include "tests/fixtures/temp_dir.hpp"

#include <mutex>
#include <stdexcept>
#include <vector>

using namespace qyx::rt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Channel, BoundedOrderedAndClosedByEitherSide) {
  auto [tx, rx] = channel<int>(1);
  // A slow reader: the sender waits for room, nothing is lost, order holds.
  std::jthread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(tx.send(i), SendResult::Sent);
  });
  for (int i = 0; i < 50; ++i) {
    if (i % 10 == 0) std::this_thread::sleep_for(5ms);
    auto v = rx.recv();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i);
  }
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);  // every sender gone, nothing left

  // Queued items are still delivered after the last sender left.
  auto [tx2, rx2] = channel<int>(4);
  auto copy = tx2;
  tx2.send(1);
  copy.send(2);
  tx2.reset();
  copy.reset();
  EXPECT_EQ(rx2.recv(), 1);
  EXPECT_EQ(rx2.recv(), 2);
  EXPECT_EQ(rx2.recv(), std::nullopt);

  // The receiver gone: a sender waiting for room is released, later sends fail at once.
  auto [tx3, rx3] = channel<int>(1);
  ASSERT_EQ(tx3.send(1), SendResult::Sent);
  std::jthread dropper([rx3 = std::move(rx3)]() mutable {
    std::this_thread::sleep_for(50ms);
    rx3.reset();
  });
  EXPECT_EQ(tx3.send(2), SendResult::Closed);
  EXPECT_EQ(tx3.send(3), SendResult::Closed);
  EXPECT_TRUE(tx3.is_closed());
}

TEST(Channel, StopsAndTimeouts) {
  auto [tx, rx] = channel<int>(1);
  tx.send(1);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  EXPECT_EQ(tx.send(2, stop.get_token()), SendResult::Stopped);
  int v = 0;
  EXPECT_EQ(rx.recv_until(v, Clock::now() + 10ms), RecvStatus::Ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.recv_until(v, Clock::now() + 20ms), RecvStatus::Timeout);
  std::stop_source stop2;
  stop2.request_stop();
  EXPECT_EQ(rx.recv_until(v, Clock::time_point::max(), stop2.get_token()), RecvStatus::Stopped);
}

TEST(Channel, ReceiverGoneCallbackRunsOnceOnTheLeavingThreadAndNeverWhileItReads) {
  // Registered while the receiver reads: nothing runs until it leaves, then once, on its thread,
  // even when the senders are gone first; a registration does not keep the stream open.
  auto [tx, rx] = channel<int>(2);
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  tx.on_receiver_gone([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  tx.send(1);
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(runs, 0);
  std::thread leaver([rx = std::move(rx)]() mutable { rx.reset(); });
  const auto leaver_id = leaver.get_id();
  leaver.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, leaver_id);

  // Registered after the receiver left: at once, on the caller's thread; a replaced callback
  // never runs.
  auto [tx2, rx2] = channel<int>(1);
  int first = 0, second = 0;
  tx2.on_receiver_gone([&] { ++first; });
  tx2.on_receiver_gone([&] { ++second; });
  rx2.reset();
  rx2.reset();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  int late = 0;
  tx2.on_receiver_gone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelCell, WakesWatchersOnCancelWakeAndOwnerGone) {
  auto owner = std::make_unique<CancelOwner>();
  auto cell = owner->cell();
  std::atomic<int> calls{0};
  auto w = cell->watch([&] { ++calls; });

  auto e0 = cell->epoch();
  std::jthread waker([&] {
    std::this_thread::sleep_for(20ms);
    cell->wake();
  });
  EXPECT_NE(cell->wait_change(e0, Clock::now() + 10s), e0);
  EXPECT_FALSE(cell->cancelled());
  waker.join();

  cell->cancel();
  EXPECT_TRUE(cell->cancelled());
  EXPECT_FALSE(cell->owner_gone());
  owner.reset();
  EXPECT_TRUE(cell->owner_gone());
  EXPECT_EQ(calls.load(), 3);
  w.reset();
  cell->wake();
  EXPECT_EQ(calls.load(), 3);
  auto e = cell->epoch();
  EXPECT_EQ(cell->wait_change(e, Clock::now() + 10ms), e);  // nothing new: times out
}

TEST(OneShot, ValueClosedTimeoutAndStop) {
  using namespace std::chrono_literals;
  {
    auto [tx, rx] = qyx::rt::one_shot<int>();
    std::thread t([tx = std::move(tx)]() mutable { tx.set(7); });
    std::optional<int> v;
    EXPECT_EQ(rx.recv(v), qyx::rt::OneShotStatus::Ready);
    EXPECT_EQ(v, 7);
    t.join();
  }
  {
    auto [tx, rx] = qyx::rt::one_shot<int>();
    { auto gone = std::move(tx); }
    std::optional<int> v;
    EXPECT_EQ(rx.recv(v), qyx::rt::OneShotStatus::Closed);
    EXPECT_FALSE(v);
  }
  {
    auto [tx, rx] = qyx::rt::one_shot<int>();
    std::optional<int> v;
    EXPECT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + 20ms), qyx::rt::OneShotStatus::Timeout);
    std::stop_source stop;
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    EXPECT_EQ(rx.recv(v, stop.get_token()), qyx::rt::OneShotStatus::Stopped);
    t.join();
    tx.set(3);  // a late value is still taken
    EXPECT_EQ(rx.recv(v), qyx::rt::OneShotStatus::Ready);
    EXPECT_EQ(v, 3);
  }
}

TEST(BlockingPool, ResultsDeadlinesStopOnDropAndLimit) {
  using namespace std::chrono_literals;
  qyx::rt::BlockingPool pool(2, 50ms);
  auto quick = qyx::rt::spawn_blocking([](std::stop_token) { return 41 + 1; }, pool);
  std::optional<int> v;
  EXPECT_EQ(quick.wait(v), qyx::rt::OneShotStatus::Ready);
  EXPECT_EQ(v, 42);

  // A job past its deadline is abandoned: the caller gets Timeout at once and the job sees
  // its stop token once the handle is dropped. The wait begins once the job runs: a job whose
  // handle is dropped before it starts never runs at all.
  std::atomic<bool> started{false}, saw_stop{false};
  {
    auto slow = qyx::rt::spawn_blocking(
        [&](std::stop_token st) {
          started = true;
          while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
          saw_stop = true;
          return 0;
        },
        pool);
    ASSERT_TRUE(qyx::testing::poll_until([&] { return started.load(); }, 10s));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(slow.wait_for(v, 30ms), qyx::rt::OneShotStatus::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  EXPECT_TRUE(qyx::testing::poll_until([&] { return saw_stop.load(); }, 10s));

  // Beyond the thread limit jobs queue and still all run; a throwing job shows as Closed.
  std::vector<qyx::rt::BlockingTask<int>> tasks;
  for (int i = 0; i < 10; ++i)
    tasks.push_back(qyx::rt::spawn_blocking(
        [i](std::stop_token) {
          std::this_thread::sleep_for(2ms);
          return i;
        },
        pool));
  EXPECT_LE(pool.threads(), 2u);
  for (int i = 0; i < 10; ++i) {
    std::optional<int> r;
    ASSERT_EQ(tasks[i].wait(r), qyx::rt::OneShotStatus::Ready);
    EXPECT_EQ(r, i);
  }
  auto bad = qyx::rt::spawn_blocking([](std::stop_token) -> int { throw std::runtime_error("x"); }, pool);
  EXPECT_EQ(bad.wait(v), qyx::rt::OneShotStatus::Closed);
  // Idle threads end.
  qyx::testing::poll_until([&] { return pool.threads() == 0; }, 10s);
  EXPECT_EQ(pool.threads(), 0u);
}

// A thread starter that refuses while `refuse` is set, as the system does at its thread limit.
ThreadStarter refusing_starter(const std::atomic<bool>& refuse) {
  return [&refuse](std::function<void()> body) -> std::expected<void, std::string> {
    if (refuse) return std::unexpected(std::string("cannot start a thread: Resource temporarily unavailable"));
    return start_detached_thread(std::move(body));
  };
}

TEST(BlockingPool, ThreadThatCannotStartIsAnErrorAndTheCountStaysRight) {
  std::atomic<bool> refuse{true};
  BlockingPool pool(4, 50ms, refusing_starter(refuse));
  std::atomic<int> ran{0};
  auto refused = pool.post([&](std::stop_token) { ++ran; }, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(pool.threads(), 0u);

  auto task = spawn_blocking([](std::stop_token) { return 1; }, pool);
  std::optional<int> v;
  EXPECT_EQ(task.wait_for(v, 2s), OneShotStatus::Closed);
  ASSERT_NE(task.start_error(), nullptr);
  EXPECT_EQ(*task.start_error(), "cannot start a thread: Resource temporarily unavailable");

  // Threads start again: the pool is whole. While one of its threads is busy, a job that needs
  // a thread nobody can start waits for the busy one instead of failing.
  refuse = false;
  std::atomic<bool> release{false};
  auto busy = spawn_blocking(
      [&](std::stop_token) {
        while (!release) std::this_thread::sleep_for(1ms);
        return 2;
      },
      pool);
  qyx::testing::poll_until([&] { return pool.threads() > 0; }, 10s);
  ASSERT_EQ(pool.threads(), 1u);
  refuse = true;
  auto queued = spawn_blocking([](std::stop_token) { return 3; }, pool);
  EXPECT_EQ(queued.start_error(), nullptr);
  EXPECT_EQ(pool.threads(), 1u);
  release = true;
  EXPECT_EQ(busy.wait_for(v, 5s), OneShotStatus::Ready);
  EXPECT_EQ(queued.wait_for(v, 5s), OneShotStatus::Ready);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(ran, 0);
}

TEST(StopGroup, StopEndsWaitingLoopsAndLeavesAStuckThreadBehindInTime) {
  StopGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(group.spawn([&](std::stop_token st) {
      while (pause_for(1h, st)) {
      }
      ++ended;
    }));
  std::atomic<bool> stuck_done{false};
  ASSERT_TRUE(group.spawn([&](std::stop_token) {
    std::this_thread::sleep_for(1500ms);  // a call that does not look at its token
    stuck_done = true;
  }));
  EXPECT_EQ(group.running(), 4u);
  const auto t0 = Clock::now();
  EXPECT_FALSE(group.stop(200ms));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(group.running(), 1u);
  EXPECT_FALSE(group.spawn([](std::stop_token) {}));  // a stopped group starts nothing
  EXPECT_TRUE(group.stop(5s));
  EXPECT_TRUE(stuck_done);

  std::atomic<bool> refuse{true};
  StopGroup refusing(refusing_starter(refuse));
  EXPECT_FALSE(refusing.spawn([](std::stop_token) {}));
  EXPECT_EQ(refusing.running(), 0u);
}

TEST(CancelCell, WaitForTheFlagEndsAtTheCancelNotAtOtherWakeUps) {
  CancelCell cell;
  EXPECT_FALSE(cell.wait_cancelled_until(Clock::now() + 20ms));
  std::jthread t([&] {
    std::this_thread::sleep_for(30ms);
    cell.wake();
    cell.release();
    std::this_thread::sleep_for(30ms);
    cell.cancel();
  });
  const auto t0 = Clock::now();
  EXPECT_TRUE(cell.wait_cancelled_until(Clock::now() + 10s));
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(FairSemaphore, PermitsGoInTheOrderAskedAndStoppedWaitersLeaveTheLine) {
  using namespace std::chrono_literals;
  FairSemaphore sem(1);
  auto first = sem.permit();
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<int> order;
  std::stop_source quitter;
  std::vector<std::jthread> threads;
  // Waiters line up one after another: 0, the quitter, then 1..4.
  auto line_up = [&](int id, std::stop_token st) {
    threads.emplace_back([&, id, st] {
      auto p = sem.permit(st);
      std::lock_guard lk(mu);
      order.push_back(p ? id : -1);
    });
    // The next one asks only once this one stands in line.
    for (int i = 0; i < 2000 && sem.waiters() < threads.size(); ++i) std::this_thread::sleep_for(1ms);
  };
  line_up(0, {});
  line_up(99, quitter.get_token());
  for (int i = 1; i <= 4; ++i) line_up(i, {});
  quitter.request_stop();  // leaves without a permit, blocking nobody
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lk(mu);
      if (!order.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  first.reset();
  threads.clear();  // joins
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}
