// The SearXNG tools against a scripted service on loopback: the status probes and their
// waits, the restart through a fake docker on the client's PATH and the poll after it, the web
// search, stops that end the waits, and one status check at the service's fixed address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "search/web_search.hpp"
#include "server/tests/tier2/t2_fixture.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tier2/searxng_tools.hpp"

namespace qyx::tier2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using qyx::testing::FakeLlm;
using qyx::testing::ScopedEnv;
using qyx::testing::write_text;
using Clock = std::chrono::steady_clock;

json service(int status) { return json{{"routes", {{{"path", "/"}, {"status", status}, {"body", "searx"}}}}}; }

SearxngProbe probe_at(int port) {
  SearxngProbe p;
  p.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  p.poll_wait = 20ms;
  p.poll_tries = 500;
  return p;
}

TEST(SearxngStatus, AnAnswerEndsTheProbes) {
  FakeLlm fake(service(503));
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto r = searxng_status(probe_at(fake.port()), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"attempt", 1}, {"status", 503}, {"up", false}}));
  EXPECT_EQ(fake.hits("GET", "/"), 1);
}

TEST(SearxngStatus, TheServiceComesUpBeforeTheThirdProbe) {
  const int port = qyx::testing::free_port();
  SearxngProbe p = probe_at(port);
  std::unique_ptr<FakeLlm> fake;
  std::vector<int> failed;
  p.on_failed_probe = [&](int attempt) {
    failed.push_back(attempt);
    if (attempt == 2) fake = std::make_unique<FakeLlm>(service(200), port);
  };
  const auto start = Clock::now();
  auto r = searxng_status(p, {});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(fake && fake->ok());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"attempt", 3}, {"status", 200}, {"up", true}}));
  EXPECT_EQ(failed, (std::vector<int>{1, 2}));
  EXPECT_GE(took, 2400ms);  // 800 ms after the first failure, 1600 after the second
}

TEST(SearxngStatus, ThreeRefusedProbes) {
  SearxngProbe p = probe_at(qyx::testing::free_port());
  int failed = 0;
  p.on_failed_probe = [&](int) { ++failed; };
  auto r = searxng_status(p, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(failed, 3);
  EXPECT_EQ((*r)["up"], false);
  EXPECT_TRUE((*r)["error"].is_string() && !(*r)["error"].get<std::string>().empty()) << r->dump();
}

TEST(SearxngStatus, AStopEndsTheWaitAtOnce) {
  SearxngProbe p = probe_at(qyx::testing::free_port());
  std::stop_source stop;
  int failed = 0;
  p.on_failed_probe = [&](int) {
    ++failed;
    stop.request_stop();
  };
  EXPECT_EQ(searxng_status(p, stop.get_token()), std::nullopt);
  EXPECT_EQ(failed, 1);
}

// A docker on the client's PATH that records its arguments, touches `started` and exits with
// `code`.
struct FakeDocker : tier2::testing::T2Fixture {
  fs::path bin = dir / "bin";
  std::unique_ptr<ScopedEnv> path;
  void install(int code) {
    write_text(bin / "docker", "#!/bin/sh\necho \"$@\" > \"" + (dir / "args").string() + "\"\ntouch \"" +
                                   (dir / "started").string() + "\"\necho restarting\nexit " + std::to_string(code) + "\n");
    fs::permissions(bin / "docker", fs::perms::owner_all);
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    path = std::make_unique<ScopedEnv>("PATH", (bin.string() + ":" + old).c_str());
    hub->run_commands(true);
  }
};

TEST_F(FakeDocker, RestartStartsTheServiceAndThePollSeesIt) {
  install(0);
  const int port = qyx::testing::free_port();
  std::unique_ptr<FakeLlm> fake;
  // The container's service: up once docker has been asked to restart it.
  std::jthread service_start([&](std::stop_token st) {
    while (!st.stop_requested() && !fs::exists(dir / "started")) std::this_thread::sleep_for(10ms);
    if (!st.stop_requested()) fake = std::make_unique<FakeLlm>(service(200), port);
  });
  auto r = searxng_restart(ctx, probe_at(port), {});
  service_start.join();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["up"], true) << r->dump();
  EXPECT_EQ((*r)["restart"]["code"], 0);
  EXPECT_EQ((*r)["restart"]["stdout"], "restarting\n");
  EXPECT_EQ(qyx::testing::read_text(dir / "args"), "restart searxng\n");
  EXPECT_EQ(hub->jobs().back().args, (json{{"cmd", "docker restart searxng"}, {"cwd", project.string()},
                                           {"kind", "bash"}, {"timeout_ms", 120000}}));
  EXPECT_GE(fake->hits("GET", "/"), 1);
}

TEST_F(FakeDocker, AFailedRestartStillPolls) {
  install(1);
  FakeLlm fake(service(200));
  ASSERT_TRUE(fake.ok());
  SearxngProbe p = probe_at(fake.port());
  auto r = searxng_restart(ctx, p, {});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["restart"]["code"], 1);
  EXPECT_EQ((*r)["restart"]["ok"], false);
  EXPECT_EQ((*r)["up"], true);
  EXPECT_EQ(fake.hits("GET", "/"), 1);

  // A service that never comes up: every try is made.
  FakeLlm down(service(502));
  p = probe_at(down.port());
  p.poll_tries = 3;
  r = searxng_restart(ctx, p, {});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["up"], false);
  EXPECT_EQ(down.hits("GET", "/"), 3);
}

TEST_F(FakeDocker, AStopEndsThePollAndTheToolCall) {
  install(0);
  std::stop_source stop;
  std::jthread stopper([&] {
    if (hub->wait_count("local_exec", 1, 60s)) stop.request_stop();
  });
  const auto start = Clock::now();
  // The tool's own waits: 2 s a try, 30 tries at a service that is not there.
  auto r = direct("searxng_restart", json::object(), stop.get_token());
  EXPECT_TRUE(r.mine);
  EXPECT_FALSE(r.outcome);
  EXPECT_LT(Clock::now() - start, 30s);
}

using SearxngSearch = tier2::testing::T2Fixture;

TEST_F(SearxngSearch, AsksTheWebSearchForTen) {
  std::vector<std::pair<std::string, std::size_t>> asked;
  search::install_web_search([&](std::string_view q, std::size_t n) -> search::WebSearchResult {
    asked.emplace_back(q, n);
    if (q == "fail") return std::unexpected(std::string("searx down"));
    return std::vector<json>{{{"title", "a"}, {"url", "http://a"}}, {{"title", "b"}, {"url", "http://b"}}};
  });
  EXPECT_EQ(value("searxng_search", {{"query", " rust "}, {"count", 3}}),
            (json{{"count", 2}, {"results", {{{"title", "a"}, {"url", "http://a"}}, {{"title", "b"}, {"url", "http://b"}}}}}));
  EXPECT_EQ(value("searxng_search", {{"query", "fail"}}), (json{{"error", "searx down"}}));
  value("searxng_search", {{"query", 5}});
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::size_t>>{{"rust", 10}, {"fail", 10}, {"", 10}}));
  search::install_web_search(nullptr);
  EXPECT_EQ(value("searxng_search", {{"query", "x"}}), (json{{"error", search::kWebSearchUnavailable}}));
  EXPECT_TRUE(hub->jobs().empty());
}

// At the service's own address: a test of its own, under the lock of the heavy tests.
using SearxngFixedPort = tier2::testing::T2Fixture;

TEST_F(SearxngFixedPort, StatusThroughTheTool) {
  ASSERT_TRUE(qyx::testing::port_is_free(8085)) << "something listens on 8085";
  FakeLlm fake(service(200), 8085);
  ASSERT_TRUE(fake.ok()) << fake.error();
  EXPECT_EQ(value("searxng_status"), (json{{"attempt", 1}, {"status", 200}, {"up", true}}));
  EXPECT_EQ(fake.hits("GET", "/"), 1);
}

}  // namespace
}  // namespace qyx::tier2
