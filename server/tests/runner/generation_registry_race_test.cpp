// The registry of running generations when sends of one chat race: at most one generation runs
// per chat at any moment, and every entry is removed exactly once, by its own generation or by
// an unlock, never by another generation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runner/generation_registry.hpp"

using namespace qyx;

TEST(GenerationRegistryRace, RacingSendsOfOneChatRunOneAtATime) {
  runner::GenerationRegistry reg;
  constexpr int kThreads = 8, kRounds = 400;
  std::atomic<int> running{0}, reserved{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        rt::CancelOwner owner;
        if (!reg.reserve("chat", owner.cell())) {
          if (i % 5 == 0) reg.signal("chat");  // a stop sent while another turn runs
          continue;
        }
        ++reserved;
        if (running.fetch_add(1) != 0) overlap = true;
        if (!reg.holds("chat", owner.cell().get())) overlap = true;
        running.fetch_sub(1);
        EXPECT_TRUE(reg.remove_if_own("chat", owner.cell().get()));
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(reserved.load(), 0);
  EXPECT_FALSE(reg.contains("chat"));
}

TEST(GenerationRegistryRace, UnlocksRacingWithGenerationsRemoveEachEntryOnce) {
  runner::GenerationRegistry reg;
  constexpr int kThreads = 8, kRounds = 400;
  std::atomic<int> reserved{0}, removed{0};
  std::atomic<bool> done{false};
  std::thread unlocker([&] {
    while (!done) {
      if (reg.remove("chat")) ++removed;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        rt::CancelOwner owner;
        if (!reg.reserve("chat", owner.cell())) continue;
        ++reserved;
        std::this_thread::yield();
        if (reg.remove_if_own("chat", owner.cell().get())) ++removed;
      }
    });
  for (auto& t : ts) t.join();
  done = true;
  unlocker.join();
  EXPECT_FALSE(reg.contains("chat"));
  EXPECT_EQ(removed.load(), reserved.load());
}
