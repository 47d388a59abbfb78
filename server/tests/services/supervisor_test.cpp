// The services supervisor against real peers: the fake docker on PATH, python3 health endpoints,
// the switches and settings, one pass's status rows, and the restart decisions with their log
// lines.
#include <signal.h>

#include "server/tests/services/services_fixture.hpp"
#include "services/docker_runner.hpp"
#include "services/supervisor.hpp"

using namespace qyx;
using namespace qyx::testing;

namespace {

// Common ground for the supervisor tests: timings short enough to run many passes, settings whose
// web services all answer, and a lookup of one service's row in the published status document.
struct Supervisor : ServicesTest {
  services::SupervisorTiming fast() {
    services::SupervisorTiming t;
    // No pause between restart attempts, so passes made back to back are not held off. Tests of
    // the pause set their own value.
    t.restart_pause = 0ms;
    // The embed worker is reported as up, so no real one is needed and it causes no restarts.
    t.embed_up = [] { return true; };
    t.restart.check_pause = 10ms;
    t.restart.checks = 2;
    return t;
  }
  services::ServicesSettings settings_for(const HealthStub& up) {
    auto s = services::load_services_settings();
    // One stub stands in for all three web services. A test that wants one of them down replaces
    // that address afterwards.
    s.sg_url = s.zoekt_url = s.searx_url = up.url();
    s.git_daemon_port = static_cast<std::uint16_t>(free_port());
    return s;
  }
  json row(const std::string& name) {
    // The document is kept in a local so that the rows stay valid during the loop. An unknown name
    // gives JSON null, whose fields match no expected value.
    const json doc = services::indexer_status_json();
    for (const auto& r : doc["services"])
      if (r["name"] == name) return r;
    return json();
  }
};

TEST_F(Supervisor, SwitchesDecideWhetherTheThreadStartsAndWhetherDockerIsAsked) {
  FakeDocker docker(home);
  struct Case {
    const char* value;  // nullptr: unset
    bool wanted;
    bool asks_docker;
  };
  // A value that reads as the number zero switches the services off, also as "00" or "+0". Other
  // set values switch them on, even "false" or " 0" with its blank. Docker is asked only when the
  // variable is unset.
  for (const Case& c : {Case{"0", false, false}, Case{"00", false, false}, Case{"+0", false, false},
                        Case{"false", true, false}, Case{"1", true, false}, Case{"", true, false},
                        Case{" 0", true, false}, Case{"256", true, false}, Case{nullptr, true, true}}) {
    // The log is removed so that each case sees only its own docker calls.
    fs::remove(docker.log);
    if (c.value)
      home.env.set("QYX_SERVICES", c.value);
    else
      home.env.unset("QYX_SERVICES");
    EXPECT_EQ(services::services_wanted(), c.wanted) << (c.value ? c.value : "unset");
    EXPECT_EQ(docker.commands(), c.asks_docker ? std::vector<std::string>{"--version"} : std::vector<std::string>{})
        << (c.value ? c.value : "unset");
  }
  home.env.unset("QYX_SERVICES");
  // The fake now exits with 1 for --version, and a docker that fails counts as no docker.
  docker.answer({{"--version", {{"code", 1}}}});
  EXPECT_FALSE(services::services_wanted());
  // A docker that hangs is cut off at the limit and its process is gone.
  fs::remove(docker.log);
  // The fake sleeps for 60 seconds against a limit of 1. The bound of 10 seconds below leaves room
  // for a slow machine and still shows that the sleep was not waited out.
  docker.answer({{"--version", {{"sleep", 60}}}});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(services::services_wanted(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The recorded pid must no longer exist. Signal 0 only tests for the process and does not touch
  // it.
  EXPECT_NE(::kill(calls[0]["pid"].get<int>(), 0), 0) << "the hung docker still runs";
}

TEST_F(Supervisor, IntervalIsReadAsAnUnsignedNumberAndClamped) {
  // Numbers are held between 5 and 300, so 3 becomes 5 and 1000 becomes 300. Text that is not a
  // plain unsigned number, such as "-1" or " 20", gives the default of 10, as an unset variable
  // does, while a leading plus is accepted.
  for (auto [v, want] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"3", 5}, {"1000", 300}, {"+20", 20}, {"abc", 10}, {"", 10}, {"-1", 10}, {" 20", 10}, {nullptr, 10}})
    EXPECT_EQ(services::services_interval_from(v), want) << (v ? v : "unset");
}

TEST_F(Supervisor, StatusBeforeAnyPassIsTheEmptyDocument) {
  EXPECT_EQ(services::indexer_status_json().dump(),
            R"({"indexer":{"changed":[],"error":"","last":"","repos":0,"state":"idle"},"services":[],"updated_at":""})");
}

TEST_F(Supervisor, OnePassRecordsFiveRowsInOrderWithTheirProbes) {
  FakeDocker docker(home);
  // One stub per outcome: a good answer, a server error, and an answer that comes too late.
  HealthStub sg("204"), zoekt("500"), searx("sleep:4");
  auto s = services::load_services_settings();
  // The extra slashes must show up unchanged in the row's url but not in the request, which is
  // expected as plain /healthz.
  s.sg_url = sg.url() + "///";
  s.zoekt_url = zoekt.url();
  s.searx_url = searx.url();
  s.git_daemon_port = static_cast<std::uint16_t>(free_port());
  services::supervise_services_once(s, fast());
  auto doc = services::indexer_status_json();
  ASSERT_EQ(doc["services"].size(), 5u) << doc.dump();
  std::vector<std::string> names, containers;
  for (const auto& r : doc["services"]) {
    names.push_back(r["name"]);
    containers.push_back(r["container"]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // The keys come out in alphabetical order because the JSON object is sorted. A new field in
    // the rows has to be added here at its sorted place.
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "container", "error", "kind", "label", "last_check",
                                              "latency_ms", "name", "ok", "restarts", "url"}));
    EXPECT_TRUE(r["last_check"].get<std::string>().ends_with("+00:00")) << r.dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sourcegraph", "zoekt", "searxng", "embed", "git-daemon"}));
  EXPECT_EQ(containers, (std::vector<std::string>{"caddy/sourcegraph-frontend-0", "zoekt", "searxng",
                                                  "qyx-server --embed-worker", "git daemon"}));
  EXPECT_EQ(row("sourcegraph")["ok"], true);
  EXPECT_EQ(row("zoekt")["ok"], false);
  EXPECT_EQ(row("searxng")["ok"], false);
  // The late service is down with at least 3000 ms on record, so the time spent waiting is kept
  // for a failed probe too.
  EXPECT_GE(row("searxng")["latency_ms"].get<std::uint64_t>(), 3000u);
  EXPECT_EQ(row("sourcegraph")["url"], sg.url() + "///");
  // Comparing the whole request log also shows that one pass probes the service exactly once.
  EXPECT_EQ(sg.requests(), "GET /healthz\n");
  EXPECT_EQ(doc["updated_at"].get<std::string>().empty(), false);
  // One failed pass restarts nothing.
  EXPECT_EQ(docker.commands(), std::vector<std::string>{});
  // The failure is counted all the same, and the next failed pass builds on this count.
  EXPECT_EQ(services::service_status("zoekt")->failures, 1u);
}

TEST_F(Supervisor, FailuresSaturate) {
  services::record_service_status("x", false, 1);
  // Starts one below the largest value, so the first failure reaches it and the second must leave
  // it there. A wrap to 0 would look like a service that has just answered.
  services::update_service_status("x", [](services::ServiceStatus& e) { e.failures = UINT32_MAX - 1; });
  services::record_service_status("x", false, 1);
  services::record_service_status("x", false, 1);
  EXPECT_EQ(services::service_status("x")->failures, UINT32_MAX);
  services::record_service_status("x", true, 1);
  EXPECT_EQ(services::service_status("x")->failures, 0u);
}

// zoekt kept down, the other web services up.
struct ZoektDown : Supervisor {
  // The fake docker is made here and not as a plain member, because the base SetUp has to prepare
  // the environment first.
  void SetUp() override {
    Supervisor::SetUp();
    fake = std::make_unique<FakeDocker>(home);
    s = settings_for(up);
    // Must follow settings_for, which points zoekt at the healthy stub like the others.
    s.zoekt_url = down.url();
  }
  std::unique_ptr<FakeDocker> fake;
  HealthStub up{"204"}, down{"500"};
  services::ServicesSettings s;
  services::SupervisorTiming t = fast();
};

TEST_F(ZoektDown, SecondFailedPassRestartsAndAFailureIsLoggedOncePerWindow) {
  FakeDocker& docker = *fake;
  services::supervise_services_once(s, t);
  // The first failed pass only counts, and the restart comes with the second.
  EXPECT_EQ(docker.commands(), std::vector<std::string>{});
  services::supervise_services_once(s, t);
  auto cmds = docker.commands();
  ASSERT_GE(cmds.size(), 2u);
  // Docker itself is asked for its version before the start is tried. Only the first two commands
  // are fixed, as more may follow them.
  EXPECT_EQ(cmds[0], "info --format {{.ServerVersion}}");
  EXPECT_EQ(cmds[1], "start zoekt");
  EXPECT_EQ(row("zoekt")["action"], "docker start zoekt");
  EXPECT_EQ(row("zoekt")["restarts"], 1);
  EXPECT_NE(server_log().find("[INFO] services: zoekt restarted"), std::string::npos) << server_log();

  docker.answer({{"start zoekt", {{"code", 1}, {"err", "boom"}}}});
  // All four passes find zoekt down and docker refusing to start it. The warning must still appear
  // once, and restarts stays at 1 because a failed attempt is not counted as a restart.
  for (int i = 0; i < 4; ++i) services::supervise_services_once(s, t);
  EXPECT_EQ(row("zoekt")["action"], "restart failed");
  EXPECT_EQ(row("zoekt")["restarts"], 1);
  EXPECT_EQ(services::service_status("zoekt")->error, "boom");
  auto log = server_log();
  std::size_t warns = 0;
  // The search resumes one character after each hit, so every occurrence is counted and the loop
  // moves on.
  for (auto at = log.find("services: zoekt: boom"); at != std::string::npos; at = log.find("services: zoekt: boom", at + 1))
    ++warns;
  EXPECT_EQ(warns, 1u) << log;
  EXPECT_NE(log.find("[WARN] services: zoekt: boom"), std::string::npos) << log;
  // The next probe empties the error; action and restarts stay.
  services::record_service_status("zoekt", false, 0);
  EXPECT_EQ(services::service_status("zoekt")->error, "");
  EXPECT_EQ(services::service_status("zoekt")->action, "restart failed");
}

TEST_F(ZoektDown, AttemptsOfOneServiceKeepThePause) {
  FakeDocker& docker = *fake;
  t.restart_pause = 60s;
  docker.answer({{"start zoekt", {{"code", 1}, {"err", "boom"}}}});
  // The first pass only counts the failure and the second tries the start. The third and fourth
  // fall within the 60 second pause, which leaves a single start.
  for (int i = 0; i < 4; ++i) services::supervise_services_once(s, t);
  std::size_t starts = 0;
  for (const auto& c : docker.commands()) starts += c == "start zoekt";
  EXPECT_EQ(starts, 1u);
}

TEST_F(Supervisor, DockerCommandPastItsLimitIsKilled) {
  FakeDocker docker(home);
  docker.answer({{"start zoekt", {{"sleep", 60}}}});
  // The arguments come without the word docker, which the error text puts in front of them. The
  // limit of 1 second ends the 60 second sleep.
  auto r = services::restart_service_process({"start", "zoekt"}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "docker start zoekt timeout");
  auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(::kill(calls[0]["pid"].get<int>(), 0), 0) << "the fake docker still runs";
}

TEST_F(Supervisor, ThreadRunsInTheStopGroupAndEndsWithIt) {
  FakeDocker docker(home);
  HealthStub up("204");
  // An explicit value starts the services without a docker check first.
  home.env.set("QYX_SERVICES", "1");
  home.env.set("QYX_SG_URL", up.url());
  // Indexing is switched off so that the thread does only the supervising.
  home.env.set("QYX_SG_AUTO_INDEX", "0");
  rt::StopGroup group;
  auto t = fast();
  t.interval = 50ms;
  ASSERT_TRUE(services::start_services_thread(group, t));
  // Two probes in a row show that the thread goes round again after its interval and does not stop
  // after one pass.
  EXPECT_TRUE(eventually([&] { return up.requests().find("GET /healthz\nGET /healthz\n") != std::string::npos; }));
  // The stop must succeed within 5 seconds, and no thread of the group may be left after it.
  EXPECT_TRUE(group.stop(5s));
  EXPECT_EQ(group.running(), 0u);
}

}  // namespace
