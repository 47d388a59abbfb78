// The self-heal loop against real peers: the fake docker first on PATH, python3 health endpoints
// and the status route of the server's own router; the waits shortened, the docker limits real
// except where a test is about them.
#include <signal.h>

#include <algorithm>

#include "common/core/env.hpp"
#include "common/rt/stop_group.hpp"
#include "server/tests/api/chats_api_fixture.hpp"
#include "server/tests/services/services_fixture.hpp"
#include "services/selfheal.hpp"

using namespace qyx;
using namespace qyx::testing;

namespace {

// Both fixtures unset these before each test, so settings from the shell cannot switch the loop
// off or point its probes and docker commands elsewhere.
const char* const kSelfhealVars[] = {"QYX_SELF_HEAL",         "QYX_SELF_HEAL_DOCKER",     "QYX_SELF_HEAL_INTERVAL_SECS",
                                     "QYX_SELF_HEAL_ROUTER_URL", "QYX_SELF_HEAL_PORTAL_URL", "QYX_SELF_HEAL_ROUTER",
                                     "QYX_SELF_HEAL_PORTAL",  "QYX_ROUTER_CONTAINER",     "QYX_PORTAL_CONTAINERS",
                                     "QYX_ROUTER_URL",        "QYX_PORTAL_URL"};

// The engine is asked three more times after a desktop start, 10 ms apart, and keeping the
// embedding worker is replaced by an empty function. Tests that need other limits change the copy
// they get.
services::SelfhealTiming fast() {
  services::SelfhealTiming t;
  t.engine_pause = 10ms;
  t.engine_tests = 3;
  t.settle_pause = 10ms;
  t.keep_embed_worker = [] {};
  return t;
}

// The time of the check differs in each run, so its UTC ending is checked and the key is taken
// out; the rest can then be compared as text, keys in alphabetical order.
std::string status_without_time() {
  json s = services::selfheal_status();
  EXPECT_TRUE(s["last_check"].get<std::string>().ends_with("+00:00")) << s.dump();
  s.erase("last_check");
  return s.dump();
}

struct Selfheal : ServicesTest {
  void SetUp() override {
    ServicesTest::SetUp();
    for (const char* v : kSelfhealVars) home.env.unset(v);
    // With the worker on, a pass would also call keep_embed_worker; the one test about that unsets
    // the variable again.
    home.env.set("QYX_EMBED_WORKER", "0");
  }
  // Both health URLs at the stand-ins, as set.
  void point_at(const HealthStub& router, const HealthStub& portal) {
    home.env.set("QYX_SELF_HEAL_ROUTER_URL", router.url() + "/healthz");
    home.env.set("QYX_SELF_HEAL_PORTAL_URL", portal.url() + "/healthz");
  }
  static std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }
};

TEST_F(Selfheal, SwitchesDecideWhetherTheLoopStarts) {
  FakeDocker docker(home);
  // Both services are up, so a pass has no reason to call docker, and whatever the fake docker
  // lists comes from the start itself.
  HealthStub up("204");
  point_at(up, up);
  const std::string off = R"({"checks":{},"enabled":false,"error":"","last_action":"","last_check":""})";
  // "FALSE" and "0" switch the loop off; "no", "off" and " 0" do not, as the value is not trimmed.
  // With the docker variable unset the start asks "docker --version" first; set to an empty text,
  // it starts without asking.
  struct Case {
    const char* self_heal;  // nullptr: unset
    const char* docker_var;
    bool started;
    bool asks_docker;
  };
  for (const Case& c : {Case{"FALSE", nullptr, false, false}, Case{"0", nullptr, false, false},
                        Case{"no", "", true, false}, Case{"off", "", true, false}, Case{" 0", "", true, false},
                        Case{nullptr, nullptr, true, true}, Case{nullptr, "", true, false}}) {
    const std::string label = std::string(c.self_heal ? c.self_heal : "unset") + "/" + (c.docker_var ? "set" : "unset");
    services::reset_selfheal_status();
    // The log is removed in each round, so that the commands compared below are this case's alone.
    fs::remove(docker.log);
    c.self_heal ? home.env.set("QYX_SELF_HEAL", c.self_heal) : home.env.unset("QYX_SELF_HEAL");
    c.docker_var ? home.env.set("QYX_SELF_HEAL_DOCKER", c.docker_var) : home.env.unset("QYX_SELF_HEAL_DOCKER");
    rt::StopGroup group;
    auto t = fast();
    // An hour between passes leaves time for just the first one in each round.
    t.interval = 1h;
    EXPECT_EQ(services::start_selfheal_thread(group, t), c.started) << label;
    if (!c.started) {
      EXPECT_EQ(services::selfheal_status().dump(), off) << label;
    } else {
      // The first pass runs at once and publishes.
      EXPECT_TRUE(eventually([] { return services::selfheal_status()["checks"].size() == 2; })) << label;
      EXPECT_EQ(services::selfheal_status()["enabled"], true) << label;
    }
    EXPECT_EQ(group.running(), c.started ? 1u : 0u) << label;
    EXPECT_TRUE(group.stop(5s)) << label;
    EXPECT_EQ(docker.commands(), c.asks_docker ? std::vector<std::string>{"--version"} : std::vector<std::string>{})
        << label;
  }
}

TEST_F(Selfheal, DockerMissingFailingOrHangingAtStartTurnsItOff) {
  const std::string off =
      R"({"checks":{},"enabled":false,"error":"Docker не установлен; self-heal отключён","last_action":"","last_check":""})";
  {
    // PATH holds nothing but an empty folder inside this block. The fake docker is made after it,
    // since it would otherwise be found or have its place on PATH overwritten.
    ScopedEnvs path;
    fs::create_directories(home / "empty");
    path.set("PATH", (home / "empty").string());
    rt::StopGroup group;
    EXPECT_FALSE(services::start_selfheal_thread(group, fast()));
    EXPECT_EQ(services::selfheal_status().dump(), off);
  }
  FakeDocker docker(home);
  services::reset_selfheal_status();
  // A docker that is there but exits with 1 is reported with the same error as one that is
  // missing.
  docker.answer({{"--version", {{"code", 1}}}});
  rt::StopGroup group;
  EXPECT_FALSE(services::start_selfheal_thread(group, fast()));
  EXPECT_EQ(services::selfheal_status().dump(), off);

  services::reset_selfheal_status();
  fs::remove(docker.log);
  docker.answer({{"--version", {{"sleep", 60}}}});
  auto t = fast();
  // The fake docker sleeps for 60 s, so returning within the 10 s below shows that the 1 s limit
  // ended the wait.
  t.version_limit = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(services::start_selfheal_thread(group, t));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(services::selfheal_status().dump(), off);
  auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Signal 0 is not delivered; kill only tells whether the process exists. A killed child that
  // nobody has waited for would still exist, so this also needs the child to have been reaped.
  EXPECT_NE(::kill(calls[0]["pid"].get<int>(), 0), 0) << "the hung docker still runs";
  EXPECT_EQ(group.running(), 0u);
}

TEST_F(Selfheal, IntervalIsTrimmedReadAsUnsignedAndClamped) {
  // Blanks around the number and one "+" are allowed. Numbers are held within 5 and 300, so 3
  // becomes 5 and 1000 becomes 300; what cannot be read as unsigned, and an unset variable, give
  // 15.
  for (auto [v, want] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"3", 5}, {"1000", 300}, {" 20 ", 20}, {"+20", 20}, {"-1", 15}, {"abc", 15}, {"", 15}, {"++20", 15},
           {nullptr, 15}})
    EXPECT_EQ(services::selfheal_interval_from(v), want) << (v ? v : "unset");
}

TEST_F(Selfheal, ContainerSettings) {
  EXPECT_EQ(services::router_container_name(), "qyx-router");
  EXPECT_EQ(services::portal_container_names(), (std::vector<std::string>{"qyx-portal-local", "qyx-portal-db"}));
  // The router's name is used exactly as set, blanks included. The portal list is split at commas,
  // its entries are trimmed and empty ones dropped: " a , ,b ," leaves a and b.
  home.env.set("QYX_ROUTER_CONTAINER", " r ");
  home.env.set("QYX_PORTAL_CONTAINERS", " a , ,b ,");
  EXPECT_EQ(services::router_container_name(), " r ");
  EXPECT_EQ(services::portal_container_names(), (std::vector<std::string>{"a", "b"}));
  // Set but empty means no containers at all; the default names apply only when the variable is
  // unset.
  home.env.set("QYX_PORTAL_CONTAINERS", "");
  EXPECT_EQ(services::portal_container_names(), std::vector<std::string>{});
  // Docker's name filter also matches parts of names, so the lines have to be compared by the
  // whole name: "qyx-router-old" begins like ours and must not lend it its status.
  EXPECT_EQ(services::status_of_named_container("qyx-router-old Up 1 hour\nqyx-router Exited (1) 2 days ago\n",
                                                "qyx-router"),
            "Exited (1) 2 days ago");
  EXPECT_EQ(services::status_of_named_container("qyx-router-old Up 1 hour\n", "qyx-router"), "");
}

// A pass with the router down and the portal up, for the container cases.
struct RouterDown : Selfheal {
  void SetUp() override {
    Selfheal::SetUp();
    docker = std::make_unique<FakeDocker>(home);
    router = std::make_unique<HealthStub>("404");
    portal = std::make_unique<HealthStub>("204");
    point_at(*router, *portal);
  }
  std::unique_ptr<FakeDocker> docker;
  std::unique_ptr<HealthStub> router, portal;
};

TEST_F(RouterDown, ContainerIsStartedUnlessItRuns) {
  // The first query gives statuses without names and is enough for one line. With two lines it is
  // unclear which belongs to our container, so the second query asks for the names as well.
  const std::string ps = "ps -a --filter name=qyx-router --format {{.Status}}";
  const std::string names = "ps -a --filter name=qyx-router --format {{.Names}} {{.Status}}";
  struct Case {
    const char* label;
    json scenario;
    std::vector<std::string> commands;  // after "info --format {{.ServerVersion}}"
    const char* action;  // also the log line
  };
  for (const Case& c : std::vector<Case>{
           {"exited", {{ps, {{"out", "Exited (0) 1 hour ago\n"}}}}, {ps, "start qyx-router"}, "start qyx-router"},
           // A running container is not started again, but its task still counts as a start.
           {"up", {{ps, {{"out", "Up 3 minutes\n"}}}}, {ps}, "start qyx-router"},
           {"missing", json::object(), {ps, "start qyx-router"}, "start qyx-router"},
           {"query fails", {{ps, {{"code", 1}}}}, {ps}, "failed qyx-router"},
           {"start fails", {{"start", {{"code", 1}}}}, {ps, "start qyx-router"}, "failed qyx-router"},
           // A longer name that contains ours runs; ours does not.
           {"namesake up",
            {{ps, {{"out", "Up 1 hour\nExited (1) 2 days ago\n"}}},
             {"ps -a --filter name=qyx-router --format {{.Names}}",
              {{"out", "qyx-router-old Up 1 hour\nqyx-router Exited (1) 2 days ago\n"}}}},
            {ps, names, "start qyx-router"},
            "start qyx-router"},
           {"namesake down",
            {{ps, {{"out", "Exited (1) 2 days ago\nUp 1 hour\n"}}},
             {"ps -a --filter name=qyx-router --format {{.Names}}",
              {{"out", "qyx-router-old Exited (1) 2 days ago\nqyx-router Up 1 hour\n"}}}},
            {ps, names},
            "start qyx-router"}}) {
    services::reset_selfheal_status();
    fs::remove(docker->log);
    // The server log is removed too: several cases share the same action line, and one left by an
    // earlier case would satisfy the check below.
    fs::remove(home.data_dir() / "logs" / "server.log");
    docker->answer(c.scenario);
    services::selfheal_pass(fast());
    std::vector<std::string> want = {"info --format {{.ServerVersion}}"};
    want.insert(want.end(), c.commands.begin(), c.commands.end());
    EXPECT_EQ(docker->commands(), want) << c.label;
    EXPECT_EQ(status_without_time(), json({{"checks", {{"docker", true}, {"portal", true}, {"router", false}}},
                                           {"enabled", true},
                                           {"error", ""},
                                           {"last_action", c.action}})
                                         .dump())
        << c.label;
    // The newline is part of the search, so nothing may follow the action on its line.
    EXPECT_NE(server_log().find(std::string("[INFO] selfheal: ") + c.action + "\n"), std::string::npos)
        << c.label << ": " << server_log();
  }
}

TEST_F(RouterDown, RouterSwitchOffStillTestsDockerPausesAndProbesAgain) {
  home.env.set("QYX_SELF_HEAL_ROUTER", "0");
  services::selfheal_pass(fast());
  EXPECT_EQ(docker->commands(), std::vector<std::string>{"info --format {{.ServerVersion}}"});
  EXPECT_TRUE(eventually([&] { return lines(router->requests()) == 2; })) << router->requests();
  EXPECT_EQ(status_without_time(), R"({"checks":{"docker":true,"portal":true,"router":false},"enabled":true,)"
                                   R"("error":"","last_action":""})");
}

TEST_F(Selfheal, PortalContainersStartTogetherAndAreListedInFinishOrder) {
  FakeDocker docker(home);
  HealthStub router("204"), portal("500");
  point_at(router, portal);
  home.env.set("QYX_PORTAL_CONTAINERS", " a , ,b ");
  // a's start outlasts b's failing one.
  docker.answer({{"start a", {{"sleep", 1}}}, {"start b", {{"code", 1}}}});
  services::selfheal_pass(fast());
  auto cmds = docker.commands();
  ASSERT_EQ(cmds.size(), 5u) << ::testing::PrintToString(cmds);
  EXPECT_EQ(cmds[0], "info --format {{.ServerVersion}}");
  // The two containers are handled at the same time and their commands mix in no fixed order. Only
  // the engine test is sure to be first, so the sort begins after it.
  std::sort(cmds.begin() + 1, cmds.end());
  EXPECT_EQ(std::vector<std::string>(cmds.begin() + 1, cmds.end()),
            (std::vector<std::string>{"ps -a --filter name=a --format {{.Status}}",
                                      "ps -a --filter name=b --format {{.Status}}", "start a", "start b"}));
  auto s = services::selfheal_status();
  EXPECT_EQ(s["last_action"], "failed b, start a");
  EXPECT_EQ(s["checks"], json({{"docker", true}, {"portal", false}, {"router", true}}));
  EXPECT_NE(server_log().find("[INFO] selfheal: failed b, start a"), std::string::npos) << server_log();
}

TEST_F(RouterDown, DockerThatNeverComesUpEndsThePassWithoutTouchingContainers) {
  docker->answer({{"info", {{"code", 1}}}});
  services::selfheal_pass(fast());
  // One failed test, the desktop start, then the three further tests that engine_tests allows:
  // five commands, none of them about a container.
  EXPECT_EQ(docker->commands(),
            (std::vector<std::string>{"info --format {{.ServerVersion}}", "desktop start", "info --format {{.ServerVersion}}",
                                      "info --format {{.ServerVersion}}", "info --format {{.ServerVersion}}"}));
  EXPECT_EQ(status_without_time(), R"({"checks":{"docker":false,"portal":true,"router":false},"enabled":true,)"
                                   R"("error":"Docker Desktop недоступен","last_action":"start Docker Desktop"})");
  // The desktop start shows in the status, but a pass that ends here writes no action line to the
  // log.
  EXPECT_EQ(server_log().find("selfheal:"), std::string::npos) << server_log();
}

TEST_F(RouterDown, DockerThatComesUpAfterTheDesktopStartGoesOnToTheContainers) {
  docker->answer({{"info", {{"code", 1}}}});
  auto t = fast();
  // At 10 ms a try this lasts for more than a quarter of an hour, so the tries cannot run out
  // before the answer is changed below.
  t.engine_tests = 100000;  // the engine comes up when the test says so
  // The pass runs on its own thread, so that the status can be read and docker's answer changed
  // while it is still retrying.
  std::jthread pass([&] { services::selfheal_pass(t); });
  const bool retrying = eventually([&] {
    auto cmds = docker->commands();
    // Two tests mean the first failure and at least one retry, so the desktop start lies behind
    // us.
    return std::count(cmds.begin(), cmds.end(), "info --format {{.ServerVersion}}") >= 2;
  });
  // Taken before docker's answer changes: the action is published in the middle of the pass and is
  // later replaced by the container's.
  const json during = services::selfheal_status();
  docker->answer(json::object());  // also when the wait failed: the pass must end
  pass.join();
  ASSERT_TRUE(retrying);
  EXPECT_EQ(during["last_action"], "start Docker Desktop");
  auto cmds = docker->commands();
  // How many retries ran depends on timing, so only the second command and the last two are
  // compared.
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[1], "desktop start");
  EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()),
            (std::vector<std::string>{"ps -a --filter name=qyx-router --format {{.Status}}", "start qyx-router"}));
  EXPECT_EQ(status_without_time(), R"({"checks":{"docker":true,"portal":true,"router":false},"enabled":true,)"
                                   R"("error":"","last_action":"start qyx-router"})");
  EXPECT_NE(server_log().find("[INFO] selfheal: Docker Desktop готов\n"), std::string::npos) << server_log();
}

TEST_F(RouterDown, StartPastItsLimitFailsAndItsProcessIsGone) {
  docker->answer({{"start", {{"sleep", 60}}}});
  auto t = fast();
  // The start would sleep for 60 s; cut off after one, it counts as failed like a start that exits
  // with an error.
  t.start_limit = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  services::selfheal_pass(t);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(services::selfheal_status()["last_action"], "failed qyx-router");
  auto calls = docker->calls();
  // The three calls are the engine test, the status query and the start, so the last one is the
  // process that hung.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(::kill(calls[2]["pid"].get<int>(), 0), 0) << "the fake docker still runs";
}

TEST_F(RouterDown, StopEndsTheLoopMidPassAndItsDockerCommand) {
  docker->answer({{"start", {{"sleep", 60}}}});
  rt::StopGroup group;
  // Set to empty, this skips the "--version" question. Without it that call would come first, and
  // the third call waited for below would be the status query and not the hanging start.
  home.env.set("QYX_SELF_HEAL_DOCKER", "");
  ASSERT_TRUE(services::start_selfheal_thread(group, fast()));
  ASSERT_TRUE(eventually([&] { return docker->calls().size() == 3; })) << ::testing::PrintToString(docker->commands());
  EXPECT_TRUE(group.stop(5s));
  const int pid = docker->calls()[2]["pid"].get<int>();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 5s)) << "the fake docker still runs";
  // The pass ended before its final publication.
  EXPECT_EQ(services::selfheal_status()["checks"], json::object());
  // The action is published when the start begins, before its outcome is known, so it stays
  // "start" although the command was cut off.
  EXPECT_EQ(services::selfheal_status()["last_action"], "start qyx-router");
}

TEST_F(Selfheal, EmbeddingWorkerIsKeptOncePerPassWhenEnabled) {
  HealthStub up("204");
  point_at(up, up);
  int kept = 0;
  auto t = fast();
  t.keep_embed_worker = [&] { ++kept; };
  services::selfheal_pass(t);
  // The worker's own variable is "0" from SetUp, so the first pass does not call the function;
  // unset, it counts as on.
  EXPECT_EQ(kept, 0);
  home.env.unset("QYX_EMBED_WORKER");
  services::selfheal_pass(t);
  EXPECT_EQ(kept, 1);
  home.env.set("QYX_SELF_HEAL", "false");
  services::selfheal_pass(t);
  // With self-heal switched off a pass leaves the worker alone too, and the count stays at 1; it
  // still publishes that it is not enabled.
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(services::selfheal_status()["enabled"], false);
}

// The healthy pass as GET /api/selfheal/status answers it.
struct SelfhealRoute : ChatsApi {
  void SetUp() override {
    ChatsApi::SetUp();
    for (const char* v : kSelfhealVars) home.env.unset(v);
    home.env.set("QYX_EMBED_WORKER", "0");
    home.env.set("QYX_SERVICES", "0");
    // The status outlives a single test, so what an earlier one published is cleared before the
    // route is asked.
    services::reset_selfheal_status();
  }
};

TEST_F(SelfhealRoute, HealthyPassProbesTheUrlsAsSetAndLeavesDockerAlone) {
  FakeDocker docker(home);
  HealthStub router("204"), portal("204");
  // The router's URL is used as set; the portal's default is the vendor base with "/healthz".
  home.env.set("QYX_SELF_HEAL_ROUTER_URL", router.url() + "/status/x");
  // The base ends in a slash, and the request below is "/healthz" with one slash, not two.
  home.env.set("QYX_PORTAL_URL", portal.url() + "/");
  services::selfheal_pass(fast());
  json s = get_json("/api/selfheal/status");
  const std::string at = s["last_check"];
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  s.erase("last_check");
  // The checks have no docker entry at all: with both services up the engine is not asked, which
  // is different from asking and getting false.
  EXPECT_EQ(s.dump(), R"({"checks":{"portal":true,"router":true},"enabled":true,"error":"","last_action":""})");
  EXPECT_TRUE(eventually([&] { return router.requests() == "GET /status/x\n"; })) << router.requests();
  EXPECT_TRUE(eventually([&] { return portal.requests() == "GET /healthz\n"; })) << portal.requests();
  EXPECT_EQ(docker.commands(), std::vector<std::string>{});
}

}  // namespace
