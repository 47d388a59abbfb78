#include <gtest/gtest.h>

#include <future>

#include "embed/model_gate.hpp"

namespace qyx::embed {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ModelGate, FailedLoadsWaitLongerEachTimeUntilAResetOrALoad) {
  ModelGate g;
  bool start = false;
  // Untried: the first caller that never waits owns the attempt; nobody else starts one.
  Pass p = g.enter_now(start);
  EXPECT_EQ(p.admission, Admission::Refused);
  EXPECT_EQ(p.refusal, "model not loaded yet");
  EXPECT_TRUE(start);
  EXPECT_EQ(g.enter_now(start).refusal, "model is loading");
  EXPECT_FALSE(start);
  // A caller that may wait shares the attempt's outcome instead of making its own.
  auto waiting = std::async(std::launch::async, [&g] { return g.enter_waiting(); });
  const std::chrono::milliseconds delays[] = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    const auto before = steady_clock::now();
    g.report(true, false, true, "hub down");
    const auto after = steady_clock::now();
    const ModelAvailability a = g.snapshot();
    EXPECT_EQ(a.state, ModelState::Unavailable);
    EXPECT_EQ(a.failures, i + 1);
    EXPECT_GE(a.next_try - before, delays[i]) << i;
    EXPECT_LE(a.next_try - after, delays[i]) << i;
    p = g.enter_now(start);
    EXPECT_FALSE(start) << "not due yet";
    EXPECT_EQ(p.refusal, availability_text(a));
    EXPECT_TRUE(p.refusal.starts_with("model not available: hub down, next try at 20")) << p.refusal;
  }
  EXPECT_EQ(waiting.get().admission, Admission::Refused);
  EXPECT_EQ(g.enter_waiting().admission, Admission::Refused);

  g.reset();
  p = g.enter_waiting();
  EXPECT_EQ(p.admission, Admission::Attempt);
  g.report(true, true, false, "");
  EXPECT_TRUE(g.loaded());
  EXPECT_EQ(g.enter_now(start).admission, Admission::Go);
  EXPECT_EQ(g.snapshot().failures, 0u);
  // A loaded model stays loaded through a call's own failure; a call that finds it gone does not.
  g.report(false, false, false, "timeout");
  EXPECT_TRUE(g.loaded());
  g.report(false, false, true, "model gone");
  EXPECT_EQ(availability_json(g.snapshot())["state"], "unavailable");
  EXPECT_EQ(availability_json(g.snapshot())["reason"], "model gone");
}

}  // namespace
}  // namespace qyx::embed
