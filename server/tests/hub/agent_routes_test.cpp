// The hub's routes over real HTTP on loopback: refusals, registration and listing, round trips
// through the real hub with a scripted client, misaddressed answers, and polls that end early.
#include <gtest/gtest.h>

#include <functional>
#include <cstdlib>
#include <future>
#include <thread>

#include "api/agent_routes.hpp"
#include "app/api_router.hpp"
#include "common/net/http_client.hpp"
#include "hub/client_hub.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/scripted_client.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::api {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Checks the condition every 10 ms and once more after the deadline, so a change during the last
// sleep still counts. The condition runs on the calling thread, so one slow check can overrun the
// timeout.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

// Member order matters: state and base are references into loop, so loop has to be declared before
// them. GoogleTest builds a new fixture for each test, so no test sees another's clients or jobs.
struct HubServer : ::testing::Test {
  testing::TempHome home;
  testing::LoopbackHub loop;
  AppState& state = loop.state;
  std::string& base = loop.base;
  net::HttpClient http;

  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override {
    auto started = loop.start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // A transport failure is recorded as a test failure and yields a default response, so callers
  // can read status and body without checking for an empty result.
  net::HttpResponse get(const std::string& path) {
    auto r = http.get(base + path);
    EXPECT_TRUE(r) << path;
    return r ? *r : net::HttpResponse{};
  }
  // Sends a body to the result route. An empty type leaves the Content-Type header unset here.
  net::HttpResponse post(const std::string& body, std::string type = "application/json") {
    net::Headers h;
    if (!type.empty()) h.set("Content-Type", type);
    auto r = http.post(base + "/api/agent/result", body, h);
    EXPECT_TRUE(r);
    return r ? *r : net::HttpResponse{};
  }
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which then
  // fails a comparison instead of throwing out of parse.
  json clients() { return json::parse(get("/api/agent/clients").body, nullptr, false); }
  // dispatch_job blocks until the job ends, so it runs on its own thread while the test plays the
  // client. args is copied into the task, but this is captured as a pointer, so the future must
  // finish before the fixture goes away.
  std::future<std::expected<json, std::string>> dispatch(json args) {
    return std::async(std::launch::async, [this, args] { return state.hub->dispatch_job("local_exec", args, 900, {}); });
  }
};

TEST_F(HubServer, RefusalsComeFromExtractionBeforeAnyHubWork) {
  struct Case {
    std::string what;
    std::function<net::HttpResponse()> send;
    int status;
    std::string begins;
  };
  // Bodies are matched by prefix only, so any detail that follows the fixed text may vary. The
  // last row is well formed and gets 200 although no such client or job exists.
  const Case cases[] = {
      {"poll without client", [&] { return get("/api/agent/poll?tools=a"); }, 400,
       "Failed to deserialize query string: missing field `client`"},
      {"poll with client twice", [&] { return get("/api/agent/poll?client=a&client=b"); }, 400,
       "Failed to deserialize query string: duplicate field `client`"},
      {"heartbeat without client", [&] { return get("/api/agent/heartbeat"); }, 400,
       "Failed to deserialize query string"},
      {"result not JSON", [&] { return post("{}", "text/plain"); }, 415,
       "Expected request with `Content-Type: application/json`"},
      {"result malformed", [&] { return post("{"); }, 400, "Failed to parse the request body as JSON"},
      {"result without id", [&] { return post(R"({"client":"x"})"); }, 422,
       "Failed to deserialize the JSON body into the target type"},
      {"result for nobody", [&] { return post(R"({"client":"x","id":"y","result":1})"); }, 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto r = c.send();
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(r.body.starts_with(c.begins)) << c.what << ": " << r.body;
  }
  // The refused polls left no client behind, not even the one that named its client twice.
  EXPECT_EQ(clients(), json::parse(R"({"clients":[]})"));
}

TEST_F(HubServer, RegistrationListingAndTheIdlePoll) {
  const auto t0 = Clock::now();
  // The tool list is split at commas, trimmed, and blank entries dropped: "a", " ", " b " and ""
  // become a and b.
  auto idle = std::async(std::launch::async, [&] { return get("/api/agent/poll?client=c1&tools=a,%20,%20b%20,"); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clients(), json::parse(R"({"clients":[["c1",["a","b"]]]})"));

  // A second poll of the same id answers at once and changes nothing.
  const auto t1 = Clock::now();
  auto second = get("/api/agent/poll?client=c1&tools=zzz");
  EXPECT_EQ(second.status, 204);
  // The idle poll also ends with 204, so only the elapsed time shows that this one was turned away
  // without waiting.
  EXPECT_LT(Clock::now() - t1, 1s);

  // A heartbeat from an unknown id is answered with ok but registers nobody: ghost is absent from
  // the next listing.
  EXPECT_EQ(get("/api/agent/heartbeat?client=ghost").body, R"({"ok":true})");
  auto c2 = std::async(std::launch::async, [&] { return get("/api/agent/poll?client=c2"); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clients(), json::parse(R"({"clients":[["c1",["a","b"]],["c2",[]]]})"));

  auto r = idle.get();
  const auto waited = Clock::now() - t0;
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  // An unanswered poll is held for about 25 s; the window allows one second either way, counted
  // from just before the request.
  EXPECT_GT(waited, 24s);
  EXPECT_LT(waited, 26s);
  state.clients->closing.request_stop();  // the server stopping ends waiting polls at once
  const auto t2 = Clock::now();
  EXPECT_EQ(c2.get().status, 204);
  EXPECT_LT(Clock::now() - t2, 1s);
}

TEST_F(HubServer, RoundTripThroughTheRealHub) {
  testing::ScriptedClient c1(base, "c1", "local_exec", {.answer = [](const json&) { return json{{"x", 1}}; }, .twice = true});
  ASSERT_TRUE(wait_until([&] { return clients()["clients"].size() == 1; }, 5s));
  std::this_thread::sleep_for(100ms);  // the poll is waiting

  const auto t0 = Clock::now();
  auto r = hub::call_client_for_tools(state.hub.get(), "local_exec",
                                      json{{"cmd", "dir"}, {"cwd", ""}, {"kind", "ps1"}, {"timeout_ms", 5000}});
  EXPECT_EQ(r.value(), (json{{"x", 1}}));
  ASSERT_TRUE(c1.wait_jobs(1, 1s));
  // The bound is tight because the job should wake the poll already waiting, not sit until a later
  // one.
  EXPECT_LT(c1.last_job_at() - t0, 100ms);
  const json job = c1.jobs()[0];
  EXPECT_EQ(job["args"], json::parse(R"({"cmd":"dir","cwd":"","kind":"ps1","timeout_ms":5000})"));
  EXPECT_EQ(job["name"], "local_exec");
  const std::string id = job["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Exactly three members go over the wire: id, name and args.
  EXPECT_EQ(job.size(), 3u);
  // The second post of the same answer found nothing pending; the client owes nothing.
  std::lock_guard lk(state.clients->mu);
  // The lock is needed because server threads use the same map. at() throws if c1 is no longer
  // registered.
  EXPECT_EQ(state.clients->clients.at("c1")->load(), 0u);
}

// An answer posted without a result still completes the job: the dispatch succeeds with JSON null
// rather than failing or running to its limit.
TEST_F(HubServer, MissingResultDeliversNull) {
  testing::ScriptedClient c1(base, "c1", {}, {.no_result = true});
  ASSERT_TRUE(wait_until([&] { return clients()["clients"].size() == 1; }, 5s));
  auto r = state.hub->dispatch_job("local_fs", json::object(), 900, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
}

TEST_F(HubServer, AnswerUnderAnotherClientIdIsDropped) {
  // Neither client answers, so the job stays pending and the test can post both answers itself.
  testing::ScriptedClient c1(base, "c1", {}, {.never = true});
  testing::ScriptedClient c2(base, "c2", {}, {.never = true});
  ASSERT_TRUE(wait_until([&] { return clients()["clients"].size() == 2; }, 5s));
  auto f = dispatch(json{{"n", 1}});
  ASSERT_TRUE(wait_until([&] { return !c1.jobs().empty() || !c2.jobs().empty(); }, 5s));
  // The test does not assume which client the hub picks; it finds the owner by who received the
  // job.
  const bool to_c1 = !c1.jobs().empty();
  const std::string id = (to_c1 ? c1 : c2).jobs()[0]["id"];
  const std::string owner = to_c1 ? "c1" : "c2", other = to_c1 ? "c2" : "c1";
  // The reply is ok even for a misaddressed answer, so the drop shows only in the future staying
  // unready below.
  EXPECT_EQ(post(json{{"client", other}, {"id", id}, {"result", "forged"}}.dump()).body, R"({"ok":true})");
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  // The dropped answer must not have used up the pending entry, or this one, with the same id,
  // would find nothing to complete.
  post(json{{"client", owner}, {"id", id}, {"result", "real"}}.dump());
  EXPECT_EQ(f.get().value(), "real");
}

TEST_F(HubServer, PollCutOffMidWaitLeavesTheQueueOpen) {
  const std::string cmd = "curl -s -m 1 '" + base + "/api/agent/poll?client=c1' >/dev/null 2>&1";
  EXPECT_NE(std::system(cmd.c_str()), 0);  // curl gave up after 1 s
  // A job dispatched at once may meet the cut-off poll before it notices its peer is gone: the
  // poll keeps it for the next one rather than sending it to nobody. Either way the client's
  // next poll gets it long before the cut-off poll's 25 s wait would have ended.
  const auto t0 = Clock::now();
  auto f = dispatch(json::object());
  // The pause stays well inside the 5 s grace a client has after its poll is cut off, so c1 still
  // counts as live when it polls again.
  std::this_thread::sleep_for(700ms);
  testing::ScriptedClient c1(base, "c1", {}, {.answer = [](const json&) { return json("ran"); }});
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "ran");
  // With a 25 s poll wait the bound is 20 s. The cut-off poll began about 1 s before t0, so its
  // own wait would have ended near 24 s.
  EXPECT_LT(Clock::now() - t0, api::kPollWait - 5s);
}

TEST_F(HubServer, ManyWaitingPollsDoNotSlowTheOtherRoutes) {
  std::vector<std::unique_ptr<testing::ScriptedClient>> pollers;
  // Each client is held by pointer, so growing the vector never moves a running one.
  for (int i = 0; i < 64; ++i) pollers.push_back(std::make_unique<testing::ScriptedClient>(base, "p" + std::to_string(i)));
  ASSERT_TRUE(wait_until([&] { return clients()["clients"].size() == 64; }, 10s));
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    EXPECT_EQ(clients()["clients"].size(), 64u);
    EXPECT_LT(Clock::now() - t0, 200ms);
    // The timer restarts so that each route is held to 200 ms by itself, with all 64 polls still
    // registered.
    t0 = Clock::now();
    EXPECT_EQ(post(R"({"client":"p1","id":"none"})").status, 200);
    EXPECT_LT(Clock::now() - t0, 200ms);
  }
}

}  // namespace
}  // namespace qyx::api
