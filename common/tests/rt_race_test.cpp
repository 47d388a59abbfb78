// The runtime pieces under many threads at once (run under ThreadSanitizer too): what each
// promises still holds when senders, receivers, waiters and cancellations race.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rt/blocking_pool.hpp"
#include "common/rt/channel.hpp"
#include "common/rt/fair_semaphore.hpp"

using namespace qyx::rt;
using namespace std::chrono_literals;

namespace {

// Waits (a bounded while) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

}  // namespace

// 8 sender threads each write to 8 small channels, each read by its own thread; halfway the
// senders are stopped while many of them wait for room. Every item sent arrives exactly once
// and in the order its sender sent it; an item whose send was stopped never arrives.
TEST(ChannelRace, EightSendersEightReceiversAndAStopMidSend) {
  constexpr int kSenders = 8, kChannels = 8, kItems = 400;
  struct Item {
    int sender = 0, seq = 0;
  };
  std::vector<Sender<Item>> txs;
  std::vector<Receiver<Item>> rxs;
  for (int c = 0; c < kChannels; ++c) {
    auto [tx, rx] = channel<Item>(2);
    txs.push_back(std::move(tx));
    rxs.push_back(std::move(rx));
  }
  std::stop_source stop;
  std::atomic<int> sent_total{0};
  // sent[s][c]: the sequence numbers sender s got Sent for on channel c, in order.
  std::vector<std::vector<std::vector<int>>> sent(kSenders, std::vector<std::vector<int>>(kChannels));
  std::vector<std::vector<std::vector<int>>> got(kChannels, std::vector<std::vector<int>>(kSenders));
  std::atomic<int> stopped{0};

  std::vector<std::thread> receivers;
  for (int c = 0; c < kChannels; ++c)
    receivers.emplace_back([&, c] {
      // Slow readers keep the channels full, so senders wait when the stop comes.
      int n = 0;
      while (auto item = rxs[c].recv()) {
        got[c][item->sender].push_back(item->seq);
        if (++n % 16 == 0) std::this_thread::sleep_for(100us);
      }
    });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s, mine = txs] () mutable {
      for (int seq = 0; seq < kItems; ++seq)
        for (int c = 0; c < kChannels; ++c) {
          SendResult r = mine[c].send(Item{s, seq}, stop.get_token());
          if (r == SendResult::Sent) {
            sent[s][c].push_back(seq);
            ++sent_total;
          } else {
            ASSERT_EQ(r, SendResult::Stopped);
            ++stopped;
          }
        }
    });
  txs.clear();  // the threads hold the only senders now
  ASSERT_TRUE(eventually([&] { return sent_total.load() > kSenders * kChannels * kItems / 2; }));
  stop.request_stop();
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();

  EXPECT_GT(stopped.load(), 0);
  for (int s = 0; s < kSenders; ++s)
    for (int c = 0; c < kChannels; ++c) EXPECT_EQ(got[c][s], sent[s][c]) << "sender " << s << " channel " << c;
}

// Receivers that leave while senders wait: every waiting send ends with Closed, nothing hangs.
TEST(ChannelRace, ReceiverGoneWakesEveryWaitingSender) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_EQ(tx.send(0), SendResult::Sent);
  std::atomic<int> closed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, mine = tx]() mutable {
      if (mine.send(1) == SendResult::Closed) ++closed;
    });
  std::this_thread::sleep_for(20ms);
  rx.reset();
  for (auto& t : ts) t.join();
  EXPECT_EQ(closed.load(), 8);
}

// Waiters killed while queued leave the line; the rest get their permits in the order they
// asked, none is lost, and the count of free permits comes back whole.
TEST(FairSemaphoreRace, KillsWhileQueuedKeepTheOrderAndThePermits) {
  constexpr int kWaiters = 24;
  FairSemaphore sem(1);
  auto held = sem.permit();
  std::vector<std::stop_source> kills(kWaiters);
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> killed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiters; ++i) {
    ts.emplace_back([&, i] {
      auto p = sem.permit(kills[i].get_token());
      if (!p) {
        ++killed;
        return;
      }
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    // Each waiter joins the line before the next one starts, so the tickets follow i.
    ASSERT_TRUE(eventually([&] { return sem.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  // Every third waiter is killed, from threads of their own, while all still wait.
  std::vector<std::thread> killers;
  for (int i = 0; i < kWaiters; i += 3) killers.emplace_back([&, i] { kills[i].request_stop(); });
  for (auto& t : killers) t.join();
  ASSERT_TRUE(eventually([&] { return killed.load() == kWaiters / 3; }));
  held.reset();
  for (auto& t : ts) t.join();

  std::vector<int> expect;
  for (int i = 0; i < kWaiters; ++i)
    if (i % 3 != 0) expect.push_back(i);
  EXPECT_EQ(order, expect);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiters(), 0u);
}

// Tasks dropped while they run see their stop token and end, those dropped while queued never
// start; the ones kept deliver their result; the pool's threads end when all is idle.
TEST(BlockingPoolRace, TasksDroppedWhileTheyRunAreStoppedAndTheRestDeliver) {
  BlockingPool pool(6, 30ms);
  constexpr int kTasks = 48;
  std::atomic<int> started{0}, saw_stop{0}, finished{0};
  std::vector<BlockingTask<int>> tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks.push_back(spawn_blocking(
        [&, i](std::stop_token st) {
          ++started;
          const bool dropped = i % 2 == 0;
          if (dropped) {
            while (!st.stop_requested()) std::this_thread::sleep_for(200us);
            ++saw_stop;
          } else {
            std::this_thread::sleep_for(1ms);
          }
          ++finished;
          return i;
        },
        pool));
  ASSERT_TRUE(eventually([&] { return started.load() >= 6; }));
  // Drop every even task from several threads, while some run and others are still queued.
  std::vector<std::thread> droppers;
  for (int d = 0; d < 4; ++d)
    droppers.emplace_back([&, d] {
      for (int i = d * 2; i < kTasks; i += 8) tasks[i] = BlockingTask<int>();
    });
  for (auto& t : droppers) t.join();
  for (int i = 1; i < kTasks; i += 2) {
    std::optional<int> r;
    ASSERT_EQ(tasks[i].wait(r), OneShotStatus::Ready);
    EXPECT_EQ(r, i);
  }
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  EXPECT_EQ(finished.load(), started.load());
  EXPECT_EQ(saw_stop.load(), started.load() - kTasks / 2);
  EXPECT_GE(saw_stop.load(), 1);
}
