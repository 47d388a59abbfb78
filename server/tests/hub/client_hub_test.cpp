// The hub's dispatch rules on an in-process registry: choice, failing over, the full queue,
// stop, and the deadline, heartbeat and liveness rules in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "hub/client_hub.hpp"
#include "server/tests/hub/manual_hub_clock.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::hub {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<nlohmann::json, std::string>;

struct HubFixture : ::testing::Test {
  std::shared_ptr<testing::ManualHubClock> clock = std::make_shared<testing::ManualHubClock>();
  ClientRegistryPtr reg = std::make_shared<ClientRegistry>(clock);
  ClientHub hub{reg};

  AgentClientPtr add(const std::string& id) { return register_poll(*reg, id, {}); }
  std::future<Result> dispatch(std::uint64_t limit, std::stop_token stop = {}) {
    return std::async(std::launch::async, [this, limit, stop] { return hub.dispatch_job("local_exec", {{"cmd", "x"}}, limit, stop); });
  }
  // What a poll of the client would take, waiting in real time.
  std::optional<LocalJob> take(AgentClient& c, std::chrono::milliseconds wait = 2s) { return next_job(*reg, c, wait); }
  static bool pending(std::future<Result>& f) { return f.wait_for(50ms) == std::future_status::timeout; }
};

TEST_F(HubFixture, NoClientFailsAtOnce) {
  auto r = hub.dispatch_job("local_exec", {}, 900, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoClientText);
  auto none = call_client_for_tools(nullptr, "local_fs", {{"action", "read"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoClientText);
}

TEST_F(HubFixture, LeastLoadedClientGetsTheJob) {
  auto a = add("a"), b = add("b");
  for (int i = 0; i < 3; ++i) a->pending_replies["a" + std::to_string(i)] = {};
  b->pending_replies["b0"] = {};
  auto f = dispatch(900);
  auto job = take(*b);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->name, "local_exec");
  EXPECT_EQ(job->id.size(), 12u);
  deliver_result(*reg, "b", job->id, 7);
  EXPECT_EQ(f.get().value(), 7);
  EXPECT_EQ(a->job_queue.is_closed(), false);
}

TEST_F(HubFixture, ClosedReplySlotFailsOverUnderANewIdThenReportsNoAnswer) {
  auto c1 = add("c1"), c2 = add("c2");
  auto f = dispatch(900);
  auto first = take(*c1);
  ASSERT_TRUE(first);
  { auto dropped = c1->take_pending(first->id); }  // the slot closes without an answer
  auto second = take(*c2);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  { auto dropped = c2->take_pending(second->id); }
  EXPECT_EQ(f.get().error(), kNoAnswerText);
}

TEST_F(HubFixture, AnswerOnlyFromTheClientTheJobWentTo) {
  auto c1 = add("c1");
  auto f = dispatch(900);
  auto job = take(*c1);
  ASSERT_TRUE(job);
  add("c2");
  deliver_result(*reg, "c2", job->id, "forged");
  deliver_result(*reg, "nobody", job->id, "forged");
  EXPECT_TRUE(pending(f));
  deliver_result(*reg, "c1", job->id, "real");
  EXPECT_EQ(f.get().value(), "real");
}

TEST_F(HubFixture, DeadlineCountsAtLeastThirtySecondsAndDropsLateAnswers) {
  auto c = add("c1");
  auto f = dispatch(5);
  auto job = take(*c);
  ASSERT_TRUE(job);
  clock->advance(29s);
  EXPECT_TRUE(pending(f));
  clock->advance(1s);
  EXPECT_EQ(f.get().error(), kDeadlineText);
  EXPECT_EQ(c->load(), 0u);
  EXPECT_EQ(list_clients(*reg).size(), 1u);
  deliver_result(*reg, "c1", job->id, "late");
  auto g = dispatch(900);
  auto job2 = take(*c);
  ASSERT_TRUE(job2);
  deliver_result(*reg, "c1", job2->id, "fresh");
  EXPECT_EQ(g.get().value(), "fresh");
}

TEST_F(HubFixture, HeartbeatOlderThanTheLimitLosesTheClient) {
  testing::ScopedEnv env("QYX_CLIENT_HEARTBEAT_TIMEOUT", "+3");
  auto c = add("c1");
  record_heartbeat(*reg, "c1");
  auto f = dispatch(900);
  ASSERT_TRUE(take(*c));
  clock->advance(3s);  // exactly the limit: not lost
  EXPECT_TRUE(pending(f));
  clock->advance(1ms);
  EXPECT_EQ(f.get().error(), kHeartbeatLostText);
  EXPECT_TRUE(list_clients(*reg).empty());
  EXPECT_EQ(c->load(), 0u);
}

TEST_F(HubFixture, ClientWithoutHeartbeatsIsBoundOnlyByTheDeadline) {
  testing::ScopedEnv env("QYX_CLIENT_HEARTBEAT_TIMEOUT", "0");
  auto c = add("c1");
  auto f = dispatch(100);
  ASSERT_TRUE(take(*c));
  clock->advance(99s);
  EXPECT_TRUE(pending(f));
  clock->advance(1s);
  EXPECT_EQ(f.get().error(), kDeadlineText);
}

TEST(HeartbeatLimit, ReadFromTheEnvironment) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+3", 3}, {"30", 30}, {"0", 0}, {" 3", 120}, {"3s", 120}, {"-1", 120}, {"", 120}, {"+", 120},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 120}};
  for (const auto& [text, want] : cases) {
    testing::ScopedEnv env("QYX_CLIENT_HEARTBEAT_TIMEOUT", text);
    EXPECT_EQ(heartbeat_limit_secs(), want) << '"' << text << '"';
  }
  testing::ScopedEnv unset("QYX_CLIENT_HEARTBEAT_TIMEOUT", nullptr);
  EXPECT_EQ(heartbeat_limit_secs(), 120u);
}

TEST_F(HubFixture, LivenessCountsWholeSecondsAndIdleClientsArePruned) {
  auto c = add("c1");
  clock->advance(59900ms);
  EXPECT_TRUE(client_is_alive(*c, clock->now()));
  clock->advance(100ms);
  EXPECT_FALSE(client_is_alive(*c, clock->now()));
  clock->advance(1s);
  EXPECT_EQ(hub.dispatch_job("x", {}, 900, {}).error(), kNoClientText);
  EXPECT_TRUE(list_clients(*reg).empty());
}

// A poll whose poller hung up starts the 5 s grace; a new poll ends it, a normal end of a poll
// starts nothing, and a dispatch waiting on the gone client moves on to a live one.
TEST_F(HubFixture, ClientWhosePollsClosedIsGoneAfterFiveSecondsUnlessItPollsAgain) {
  auto gone = [] { return false; };
  auto a = add("a");
  EXPECT_FALSE(next_job(*reg, *a, 1s, {}, gone));
  clock->advance(4900ms);
  EXPECT_TRUE(client_is_alive(*a, clock->now()));
  clock->advance(100ms);
  EXPECT_FALSE(client_is_alive(*a, clock->now()));
  EXPECT_TRUE(list_clients(*reg).empty());

  // Polling again within the grace keeps it; a poll that ends without a hang-up starts no grace.
  a = add("a");
  EXPECT_FALSE(next_job(*reg, *a, 1s, {}, gone));
  clock->advance(4s);
  a = add("a");
  EXPECT_FALSE(next_job(*reg, *a, 10ms));
  clock->advance(30s);
  EXPECT_TRUE(client_is_alive(*a, clock->now()));

  // "a" sorts first, so the job is queued for it before its poller hangs up.
  auto b = add("b");
  auto f = dispatch(900);
  auto cut = [&] { return a->load() == 0; };  // hangs up once the job is pending for it
  EXPECT_FALSE(next_job(*reg, *a, 20s, {}, cut));
  clock->advance(kPollsClosedGrace);
  auto job = take(*b);
  ASSERT_TRUE(job);
  deliver_result(*reg, "b", job->id, "from b");
  EXPECT_EQ(f.get().value(), "from b");
  EXPECT_EQ(a->load(), 0u);

  // With no live client left, the caller is told that none is connected.
  auto c = add("c");
  reg->clients.erase("b");
  auto g = dispatch(900);
  ASSERT_TRUE(take(*c));  // the job goes out; then the poller hangs up
  EXPECT_FALSE(next_job(*reg, *c, 1s, {}, gone));
  EXPECT_TRUE(pending(g));
  clock->advance(kPollsClosedGrace);
  EXPECT_EQ(g.get().error(), kNoClientText);
}

struct FullQueue : HubFixture {
  AgentClientPtr c = add("c1");
  void SetUp() override {
    for (int i = 0; i < 16; ++i) ASSERT_EQ(c->job_queue.send(LocalJob{"q" + std::to_string(i), "x", {}}), rt::SendResult::Sent);
  }
};

TEST_F(FullQueue, APollMakesRoom) {
  auto f = dispatch(900);
  EXPECT_TRUE(pending(f));
  ASSERT_EQ(take(*c)->id, "q0");
  for (int i = 1; i < 16; ++i) ASSERT_TRUE(take(*c));
  auto job = take(*c);
  ASSERT_TRUE(job);
  deliver_result(*reg, "c1", job->id, 1);
  EXPECT_EQ(f.get().value(), 1);
}

TEST_F(FullQueue, ClientCeasingToBeLiveCountsAsClosed) {
  auto f = dispatch(100);
  EXPECT_TRUE(pending(f));
  clock->advance(60s);
  EXPECT_EQ(f.get().error(), kClientGoneText);
  EXPECT_TRUE(reg->clients.empty());
}

TEST_F(FullQueue, DeadlineRunsFromTheWaitForRoom) {
  auto f = dispatch(30);
  EXPECT_TRUE(pending(f));
  clock->advance(30s);
  EXPECT_EQ(f.get().error(), kDeadlineText);
  EXPECT_EQ(c->load(), 0u);
}

// A stop ends the wait at once and gives the job up: still queued, no poll hands it out; taken
// already, the client's watch of it hears of the cancel at once; answered, it was no cancel.
TEST_F(HubFixture, StopEndsTheWaitAndCancelsTheJob) {
  auto c = add("c1");
  std::stop_source stop;
  auto f = dispatch(900, stop.get_token());
  ASSERT_TRUE(pending(f));
  const auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(f.wait_for(100ms), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(f.get().error(), kAbandonedText);
  EXPECT_EQ(c->load(), 0u);
  EXPECT_FALSE(take(*c, 200ms));

  std::stop_source taken_stop;
  auto g = dispatch(900, taken_stop.get_token());
  auto job = take(*c);
  ASSERT_TRUE(job);
  auto watch = std::async(std::launch::async, [&] { return wait_job_cancel(*reg, "c1", job->id, 20s); });
  EXPECT_EQ(watch.wait_for(100ms), std::future_status::timeout);
  const auto t1 = std::chrono::steady_clock::now();
  taken_stop.request_stop();
  ASSERT_EQ(watch.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(watch.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
  EXPECT_EQ(g.get().error(), kAbandonedText);
  deliver_result(*reg, "c1", job->id, "late");  // dropped without harm, and the mark with it
  EXPECT_FALSE(wait_job_cancel(*reg, "c1", job->id, 50ms));
  EXPECT_FALSE(wait_job_cancel(*reg, "nobody", job->id, 10s));  // at once: no such client

  auto h = dispatch(900);
  auto done = take(*c);
  ASSERT_TRUE(done);
  deliver_result(*reg, "c1", done->id, "fine");
  EXPECT_EQ(h.get().value(), "fine");
  EXPECT_FALSE(wait_job_cancel(*reg, "c1", done->id, 50ms));
}

}  // namespace
}  // namespace qyx::hub

namespace qyx::hub {
namespace {

// Which poller a job of each kind of turn goes to: pollers of two clients of this machine
// (A, B), of a client on another machine (R), and of a client that names no id (N, here).
// A named client's job goes to its pollers alone, and to none while it is gone; a job that
// names no client, or an id no poll ever named, goes to a poller of this machine.
TEST_F(HubFixture, AJobGoesToItsOwnClientAndANamelessOneToThisMachine) {
  auto a = register_poll(*reg, "host-1-0", {}, {"client-a", true});
  auto b = register_poll(*reg, "host-2-0", {}, {"client-b", true});
  auto r = register_poll(*reg, "laptop-3-0", {}, {"client-r", false});
  struct Row {
    std::string client;
    std::vector<AgentClient*> allowed;
  };
  const std::vector<Row> rows = {
      {"client-a", {a.get()}},           {"client-b", {b.get()}}, {"client-r", {r.get()}},
      {"", {a.get(), b.get()}},          {"client-never-seen", {a.get(), b.get()}},
  };
  for (const auto& row : rows) {
    for (int i = 0; i < 4; ++i) {
      ClientHub routed(reg, row.client);
      auto f = std::async(std::launch::async, [&] { return routed.dispatch_job("local_exec", {}, 900, {}); });
      std::optional<LocalJob> got;
      AgentClient* taker = nullptr;
      for (int round = 0; !got && round < 100; ++round)
        for (AgentClient* c : {a.get(), b.get(), r.get()})
          if (!got && (got = next_job(*reg, *c, 20ms))) taker = c;
      ASSERT_TRUE(got) << row.client;
      EXPECT_NE(std::find(row.allowed.begin(), row.allowed.end(), taker), row.allowed.end()) << row.client;
      const std::string id = taker == a.get() ? "host-1-0" : taker == b.get() ? "host-2-0" : "laptop-3-0";
      deliver_result(*reg, id, got->id, 1);
      EXPECT_EQ(f.get().value(), 1);
    }
  }
  // route_to_client binds the real hub and leaves a hub that tells no clients apart alone.
  EXPECT_EQ(route_to_client(std::make_shared<ClientHub>(reg), "client-a")->routed_client(), "client-a");
  EXPECT_EQ(route_to_client(nullptr, "client-a"), nullptr);

  // The client on the other machine is the only one left: a nameless job finds no client.
  remove_client(*reg, "host-1-0", *a);
  remove_client(*reg, "host-2-0", *b);
  auto none = ClientHub(reg, "").dispatch_job("local_exec", {}, 900, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoClientText);
  // A named client that is gone: its job fails as with no client, and the other runs nothing.
  auto gone = ClientHub(reg, "client-a").dispatch_job("local_exec", {}, 900, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kNoClientText);
  EXPECT_FALSE(next_job(*reg, *r, 50ms));
}

}  // namespace
}  // namespace qyx::hub
