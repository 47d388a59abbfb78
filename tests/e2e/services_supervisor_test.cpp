// The real qyx-server with its services supervisor on, at real times: the first pass fills the
// status route, and a service down in two passes in a row gets its docker start from the fake
// docker first on PATH.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/core/fs.hpp"
#include "tests/fixtures/health_stub.hpp"
#include "tests/fixtures/status_poll.hpp"

using namespace qyx::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

TEST(ServicesSupervisor, PassesFillTheStatusAndRestartAServiceDownTwice) {
  TempDir t;
  const int port = free_port();
  HealthStub sg("204"), zoekt("500");
  auto env = isolated_env(t.path(), port);
  put_fake_docker_first(env, t / "docker.log");
  env["QYX_SERVICES"] = "1";
  env["QYX_SELF_HEAL"] = "0";
  env["QYX_SG_AUTO_INDEX"] = "0";
  env["QYX_SERVICES_INTERVAL_SECS"] = "5";
  env["QYX_SG_URL"] = sg.url();
  env["QYX_ZOEKT_URL"] = zoekt.url();
  env["QYX_SEARX_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
  auto server = ServerProcess::start(env, {}, server_bin());
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();

  json doc;
  const auto until = [&](const std::function<bool(const json&)>& pred, std::chrono::seconds limit) {
    return poll_json(port, "/api/services/status", pred, limit, doc);
  };
  ASSERT_TRUE(until([](const json& d) { return d.is_object() && d["services"].size() == 5; }, 60s)) << doc.dump();
  EXPECT_EQ(doc["services"][0]["name"], "sourcegraph");
  EXPECT_EQ(doc["services"][0]["ok"], true);
  EXPECT_EQ(doc["services"][1]["ok"], false);
  // The second failed pass of zoekt ends with its docker start (the fake answers 0).
  ASSERT_TRUE(until([](const json& d) { return d["services"][1]["restarts"] == 1; }, 90s)) << doc.dump();
  EXPECT_EQ(doc["services"][1]["action"], "docker start zoekt");
  auto log = qyx::core::read_file(t / "docker.log").value_or("");
  EXPECT_NE(log.find(R"("argv": ["start", "zoekt"])"), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("argv": ["--version"])"), std::string::npos) << "QYX_SERVICES set skips the version test";
}

}  // namespace
