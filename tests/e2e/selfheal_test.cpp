// The real qyx-server with its self-heal loop on, at real times: the start-up docker test, then a
// first pass that finds the router down, starts its container through the fake docker first on
// PATH and publishes the outcome on the status route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/core/fs.hpp"
#include "tests/fixtures/health_stub.hpp"
#include "tests/fixtures/status_poll.hpp"

using namespace qyx::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

TEST(SelfhealLoop, FirstPassStartsTheRouterContainerAndPublishesIt) {
  TempDir t;
  const int port = free_port();
  HealthStub router("404"), portal("204");
  auto env = isolated_env(t.path(), port);
  put_fake_docker_first(env, t / "docker.log");
  env.erase("QYX_SELF_HEAL");
  env["QYX_EMBED_WORKER"] = "0";
  env["QYX_SELF_HEAL_ROUTER_URL"] = router.url() + "/healthz";
  env["QYX_SELF_HEAL_PORTAL_URL"] = portal.url() + "/healthz";
  auto server = ServerProcess::start(env, {}, server_bin());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();

  json doc;
  // The pass ends after the 3 s pause and the second probe.
  ASSERT_TRUE(poll_json(
      port, "/api/selfheal/status", [](const json& d) { return d.is_object() && d["checks"].size() == 3; }, 60s, doc))
      << doc.dump();
  EXPECT_EQ(doc["checks"], json({{"docker", true}, {"portal", true}, {"router", false}}));
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_EQ(doc["error"], "");
  EXPECT_EQ(doc["last_action"], "start qyx-router");
  EXPECT_TRUE(doc["last_check"].get<std::string>().ends_with("+00:00")) << doc.dump();
  auto log = qyx::core::read_file(t / "docker.log").value_or("");
  for (const char* argv : {R"("argv": ["--version"])", R"("argv": ["info", "--format", "{{.ServerVersion}}"])",
                           R"("argv": ["start", "qyx-router"])"})
    EXPECT_NE(log.find(argv), std::string::npos) << argv << "\n" << log;
  const auto server_log = qyx::core::read_file(t / "h" / "data" / "logs" / "server.log").value_or("");
  EXPECT_NE(server_log.find("[INFO] selfheal: start qyx-router"), std::string::npos) << server_log;
}

TEST(SelfhealLoop, SwitchedOffNothingRuns) {
  TempDir t;
  const int port = free_port();
  auto env = isolated_env(t.path(), port);
  put_fake_docker_first(env, t / "docker.log");
  auto server = ServerProcess::start(env, {}, server_bin());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  auto r = http_request(port, "GET", "/api/selfheal/status");
  EXPECT_EQ(r.body, R"({"checks":{},"enabled":false,"error":"","last_action":"","last_check":""})");
  EXPECT_FALSE(std::filesystem::exists(t / "docker.log"));
}

}  // namespace
