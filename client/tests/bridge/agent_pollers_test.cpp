// The agent pollers against a scripted hub on loopback: what goes on the wire, the pauses of
// the loop, heartbeats through long jobs, cancel across pollers, and changes of the count.
#include "bridge/agent_pollers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app/client_settings.hpp"
#include "tests/fixtures/recording_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::RecordingHub;
using Hit = RecordingHub::Hit;

constexpr const char* kPoll = "/api/agent/poll";
constexpr const char* kBeat = "/api/agent/heartbeat";
constexpr const char* kResult = "/api/agent/result";

// The id a poller is expected to send: computer name, process id, poller index. It matches because
// the pollers run inside the test process and SetUp fixes the name to DEVBOX.
std::string id_of(std::size_t index) { return "DEVBOX-" + std::to_string(::getpid()) + "-" + std::to_string(index); }

double seconds(RecordingHub::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Jobs that block their poller's thread for `d`, as a long command does.
PollerOptions blocking_jobs(std::chrono::milliseconds d) {
  PollerOptions o;
  // The duration is captured by value, since the job runs long after this function has returned.
  o.run_job = [d](std::string_view, const json&) {
    std::this_thread::sleep_for(d);
    return json{{"ok", true}};
  };
  return o;
}

// The supervisor on its own thread, stopped (and its pollers awaited) at the end of the test.
struct Pollers : ::testing::Test {
  void SetUp() override {
    env.set("COMPUTERNAME", "DEVBOX");
    env.set("QYX_DOCUMENTS_DIR", (tmp / "docs").string());
  }
  // The supervisor reads `wanted` and its pollers call `hub`, so the thread is joined while both
  // still exist. A test that has already joined it leaves it not joinable, and nothing is done
  // here.
  void TearDown() override {
    if (supervisor.joinable()) {
      supervisor.request_stop();
      supervisor.join();
    }
  }
  void start(std::string base, PollerOptions o = {}) {
    // Unless a test brings its own callback, the count comes from the atomic `wanted`, so a test
    // can change it while the supervisor runs by assigning to it.
    if (!o.wanted) o.wanted = [this] { return wanted.load(); };
    supervisor = std::jthread([base, o](std::stop_token st) { pollers_supervisor(base, st, o); });
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) { return hub.wait(pred, limit); }
  // Requests to one path by one poller, told apart by the client id, so tests with several pollers
  // can follow each alone.
  std::size_t count(const char* path, std::size_t index) { return hub.hits(path, id_of(index)).size(); }

  qyx::testing::TempDir tmp;
  qyx::testing::ScopedEnvs env;
  RecordingHub hub;
  std::atomic<std::uint64_t> wanted{1};
  std::jthread supervisor;
};

TEST_F(Pollers, WireAsTheHubSeesIt) {
  hub.push_job("j1", "local_exec", {{"cmd", "printf hi"}});
  // Both scripted answers have status 200 but are not job objects. Each is treated as a job with
  // an empty id and name, and they arrive ahead of j1, so j1's result is the third.
  hub.push_poll_answer({200, "null"});
  hub.push_poll_answer({200, "[1,2]"});
  // The extra slashes must be trimmed from the base, or the request paths would not match the ones
  // the hub is asked about below.
  start(hub.base() + "//");
  ASSERT_TRUE(wait([&] { return hub.results().size() >= 3; })) << hub.results().size();

  const Hit first = hub.hits(kPoll).front();
  EXPECT_EQ(first.query, "client=" + id_of(0) + "&tools=local_exec,local_tool,local_fs,local_mcp_catalog,local_mcp_call,local_cancel");
  EXPECT_EQ(first.user_agent, "");
  const Hit beat = hub.hits(kBeat).front();
  EXPECT_EQ(beat.query, "client=" + id_of(0));

  const auto posts = hub.hits(kResult);
  EXPECT_EQ(posts[0].content_type, "application/json");
  // The raw body is compared, not parsed JSON, so key order and spacing are checked too. The error
  // ends in a space because the tool name after it is empty.
  EXPECT_TRUE(posts[0].body.starts_with(R"J({"client":")J" + id_of(0) + R"J(","id":"","result":{"error":"unknown local tool "}})J"))
      << posts[0].body;
  EXPECT_EQ(posts[1].body, R"J({"client":")J" + id_of(0) + R"J(","id":"","result":{"error":"unknown local tool "}})J");
  const json ran = hub.results()[2];
  EXPECT_EQ(ran["id"], "j1");
  EXPECT_EQ(ran["result"]["stdout"], "hi");
  for (const auto& h : hub.hits(kPoll)) EXPECT_EQ(h.user_agent, "");
}

// A name that is set but empty is used as it is, giving an id that starts with a dash; only an
// unset one falls back to the host name. A job id that is not a string, like 5, is read as empty,
// while args may be an array.
TEST_F(Pollers, ClientIdOfAComputerWithoutAName) {
  env.set("COMPUTERNAME", "");
  EXPECT_EQ(poller_client_id(1), "-" + std::to_string(::getpid()) + "-1");
  env.unset("COMPUTERNAME");
  // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it
  // short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(poller_client_id(2), std::string(host) + "-" + std::to_string(::getpid()) + "-2");
  EXPECT_EQ(trim_base_url("http://h:1///"), "http://h:1");
  EXPECT_EQ(read_polled_job(json::parse(R"J({"id":5,"name":"x","args":[1]})J")).id, "");
  EXPECT_EQ(read_polled_job(json::parse(R"J({"id":"a","name":"x","args":[1]})J")).args, json::array({1}));
}

TEST_F(Pollers, EmptyAnswersPollAgainAtOnceErrorsAfterTwoSeconds) {
  start(hub.base());
  ASSERT_TRUE(wait([&] { return count(kPoll, 0) >= 4; }));
  auto polls = hub.hits(kPoll);
  for (std::size_t i = 1; i < polls.size(); ++i)
    // A 300 ms hold and no pause: the two-second pause of a failed poll would make it 2.3 s.
    EXPECT_LT(seconds(polls[i].at - polls[i - 1].at), 2.0) << i;

  hub.set_poll_status(503);
  const std::size_t before = count(kPoll, 0);
  ASSERT_TRUE(wait([&] { return count(kPoll, 0) >= before + 3; }, 15s));
  polls = hub.hits(kPoll);
  // Starts at before + 1 so that both polls of each pair arrived after the status changed; the
  // earlier gap may still belong to a poll answered normally.
  for (std::size_t i = before + 1; i < polls.size(); ++i) {
    EXPECT_GE(seconds(polls[i].at - polls[i - 1].at), 1.9) << i;
    EXPECT_LT(seconds(polls[i].at - polls[i - 1].at), 3.0) << i;
  }
}

TEST_F(Pollers, ARefusedConnectionWaitsTwoSeconds) {
  const int port = qyx::testing::free_port();
  const auto begin = RecordingHub::Clock::now();
  start("http://127.0.0.1:" + std::to_string(port));
  // Time for the first poll to be refused while nothing listens. The hub then opens on that same
  // port, so the first poll it sees is the retry, which must come about two seconds after the
  // start.
  std::this_thread::sleep_for(300ms);
  RecordingHub late(300ms, port);
  ASSERT_TRUE(late.wait([&] { return !late.hits(kPoll).empty(); }, 10s));
  EXPECT_GE(seconds(late.hits(kPoll).front().at - begin), 1.9);
  // Stopped here and not in TearDown, because `late` is destroyed when the test body ends.
  supervisor.request_stop();
  supervisor.join();
}

TEST_F(Pollers, AFailedResultPostIsNotRepeated) {
  hub.set_result_status(500);
  hub.push_job("j1", "nope", json::object());
  start(hub.base());
  // Three polls mean the loop went on after taking the job; the further second would expose a late
  // repeat of the post.
  ASSERT_TRUE(wait([&] { return count(kResult, 0) == 1 && count(kPoll, 0) >= 3; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(kResult, 0), 1u);
  const auto result_at = hub.hits(kResult).front().at;
  for (const auto& p : hub.hits(kPoll))
    if (p.at > result_at) {
      // A failed post does not bring on the two-second pause of a failed poll: the next poll
      // follows at once.
      EXPECT_LT(seconds(p.at - result_at), 0.5);
      break;
    }
}

TEST_F(Pollers, HeartbeatsGoOnThroughABlockingJob) {
  PollerOptions o = blocking_jobs(7s);
  hub.push_job("long", "local_exec", json::object());
  start(hub.base(), o);
  ASSERT_TRUE(wait([&] { return count(kResult, 0) == 1; }, 15s));
  const auto posted = hub.hits(kResult).front().at;
  std::size_t during = 0;
  auto beats = hub.hits(kBeat, id_of(0));
  // The job's own watch (a heartbeat naming it) runs beside the plain heartbeats, and only
  // while the job does.
  const auto watches = std::count_if(beats.begin(), beats.end(), [&](const auto& b) {
    return b.query.find("job=long") != std::string::npos && b.at < posted;
  });
  EXPECT_GE(watches, 1);
  // Job watches run on their own timing, so they are removed before the spacing of the plain
  // heartbeats is measured.
  std::erase_if(beats, [](const auto& b) { return b.query.find("job=") != std::string::npos; });
  // The last 6.5 s before the post lie inside the 7 s job, so beats counted here were sent while
  // the poller's thread was blocked. At one every two seconds about three fit, and two are enough.
  for (const auto& b : beats) during += b.at > posted - 6500ms && b.at < posted;
  EXPECT_GE(during, 2u);
  for (std::size_t i = 1; i < beats.size(); ++i) {
    EXPECT_GE(seconds(beats[i].at - beats[i - 1].at), 1.9) << i;
    EXPECT_LT(seconds(beats[i].at - beats[i - 1].at), 2.8) << i;
  }
}

TEST_F(Pollers, CancelOnOnePollerEndsTheCommandOfAnother) {
  wanted = 2;
  start(hub.base());
  ASSERT_TRUE(wait([&] { return count(kPoll, 1) >= 1; }));
  hub.push_job("long", "local_exec", {{"cmd", "sleep 30"}}, id_of(0));
  std::this_thread::sleep_for(1s);  // taken by the open poll
  hub.push_job("cancel", "local_cancel", json::object(), id_of(1));
  // The limit of 10 s is well below the command's 30 s, so its result can only arrive this early
  // if the cancel ended it.
  ASSERT_TRUE(wait([&] { return hub.results().size() >= 2; }, 10s));
  std::map<std::string, json> by_id;
  for (const auto& r : hub.results()) by_id[r["id"]] = r;
  EXPECT_EQ(by_id["cancel"]["result"], json::parse(R"J({"killed":1,"ok":true})J"));
  EXPECT_EQ(by_id["cancel"]["client"], id_of(1));
  // The cancelled command still posts its full result of nine fields with ok false, not a bare
  // error.
  EXPECT_EQ(by_id["long"]["result"].size(), 9u) << by_id["long"].dump();
  EXPECT_EQ(by_id["long"]["result"]["ok"], false);
}

TEST_F(Pollers, LoweredCountEndsHigherPollersAfterTheirJobs) {
  wanted = 3;
  PollerOptions o = blocking_jobs(2s);
  start(hub.base(), o);
  ASSERT_TRUE(wait([&] { return count(kPoll, 2) >= 1 && count(kPoll, 1) >= 1; }));
  hub.push_job("a", "x", json::object(), id_of(1));
  hub.push_job("b", "x", json::object(), id_of(2));
  // Lets both pollers take their 2 s jobs, so the count drops while they are busy; their results
  // must still be posted.
  std::this_thread::sleep_for(500ms);
  wanted = 1;
  app::poller_target = 1;  // as the settings route does
  ASSERT_TRUE(wait([&] { return count(kResult, 1) == 1 && count(kResult, 2) == 1; }));
  std::this_thread::sleep_for(2500ms);  // a heartbeat already on its way may still land
  const std::size_t polls1 = count(kPoll, 1), beats1 = count(kBeat, 1), polls2 = count(kPoll, 2), beats2 = count(kBeat, 2);
  const std::size_t polls0 = count(kPoll, 0);
  // Longer than both the 300 ms poll hold and the two-second heartbeat interval, so a poller still
  // alive would raise its counts. Poller 0 must go on polling, which shows the hub still answers.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count(kPoll, 1), polls1);
  EXPECT_EQ(count(kBeat, 1), beats1);
  EXPECT_EQ(count(kPoll, 2), polls2);
  EXPECT_EQ(count(kBeat, 2), beats2);
  EXPECT_GT(count(kPoll, 0), polls0);
}

TEST_F(Pollers, RaisedCountStartsNewPollersWithinASecond) {
  wanted = 2;
  start(hub.base());
  ASSERT_TRUE(wait([&] { return count(kPoll, 1) >= 1; }));
  const auto raised = RecordingHub::Clock::now();
  wanted = 4;
  ASSERT_TRUE(wait([&] { return count(kPoll, 2) >= 1 && count(kPoll, 3) >= 1; }, 5s));
  // One second for the supervisor to notice the new count, and half a second of slack.
  for (std::size_t i : {2u, 3u}) EXPECT_LT(seconds(hub.hits(kPoll, id_of(i)).front().at - raised), 1.5) << i;
}

TEST_F(Pollers, DownAndUpAgainNeverRunsOneIdTwice) {
  wanted = 2;
  PollerOptions o = blocking_jobs(3s);
  start(hub.base(), o);
  ASSERT_TRUE(wait([&] { return count(kPoll, 1) >= 1; }));
  hub.push_job("a", "x", json::object(), id_of(1));
  std::this_thread::sleep_for(500ms);
  wanted = 1;
  std::this_thread::sleep_for(1200ms);  // the supervisor has seen 1
  // About 1.7 s into poller 1's 3 s job, so its old thread is still busy when the count asks for
  // that id again. Starting a second one beside it would be the mistake looked for here.
  wanted = 2;
  ASSERT_TRUE(wait([&] { return count(kResult, 1) == 1; }));
  const std::size_t polls = count(kPoll, 1);
  // Four more polls give a duplicate time to show, either as two polls open at once or as
  // heartbeats closer together than one poller sends them.
  ASSERT_TRUE(wait([&] { return count(kPoll, 1) >= polls + 4; }));
  EXPECT_EQ(hub.max_open_polls(id_of(1)), 1);
  auto beats = hub.hits(kBeat, id_of(1));
  std::erase_if(beats, [](const auto& b) { return b.query.find("job=") != std::string::npos; });  // job watches
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_GE(seconds(beats[i].at - beats[i - 1].at), 1.5) << i;
}

TEST_F(Pollers, ADeadPollerComesBackAndAFailedJobIsPosted) {
  std::atomic<int> starts{0};
  PollerOptions o;
  o.on_start = [&](std::size_t) {
    // Only the first start throws, so exactly two starts are expected: the failed one and its
    // replacement.
    if (starts++ == 0) throw std::runtime_error("poller start failed");
  };
  o.run_job = [](std::string_view name, const json&) -> json {
    // An exception from a job, unlike one from the start, becomes an error result posted to the
    // hub; j2 then shows that the id still takes jobs.
    if (name == "bad") throw std::runtime_error("boom");
    return json{{"ok", true}};
  };
  hub.push_job("j1", "bad", json::object());
  start(hub.base(), o);
  ASSERT_TRUE(wait([&] { return count(kResult, 0) >= 1; }, 5s));
  EXPECT_EQ(starts.load(), 2);
  EXPECT_EQ(hub.results()[0]["result"], json::parse(R"J({"error":"local job failed: boom"})J"));
  hub.push_job("j2", "good", json::object());
  ASSERT_TRUE(wait([&] { return count(kResult, 0) >= 2; }));
  EXPECT_EQ(hub.results()[1]["result"], json::parse(R"J({"ok":true})J"));
  const std::string crash = qyx::testing::read_text(tmp / "docs/client-crash.log");
  EXPECT_NE(crash.find("poller start failed"), std::string::npos) << crash;
  std::size_t entries = 0;
  // Counts the entries for the failed job, moving one character past each match; it must be logged
  // once, not again further up.
  for (auto p = crash.find("local job bad failed: boom"); p != std::string::npos; p = crash.find("local job bad failed", p + 1))
    ++entries;
  EXPECT_EQ(entries, 1u) << crash;
}

}  // namespace
}  // namespace qyx::client::bridge
