// The road of one update on the real server binary, copied into an install folder of its own:
// check and stage over the real routes, apply, restart through the detached helper (which ends
// both programs and starts the client, which starts the new server), confirmation or rollback.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "server/tests/update/release_fixture.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::UpdateFixture;
using qyx::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds ceiling = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct UpdateRoad : UpdateFixture {
  int port = qyx::testing::free_port();
  fs::path app = t / "app";
  fs::path server = app / "qyx-server";
  fs::path client = app / "qyx-client";
  std::string new_server_bytes;
  std::map<std::string, std::string> env = qyx::testing::isolated_env(t.root(), port);
  std::unique_ptr<proc::Child> old_client;
  std::unique_ptr<qyx::testing::ServerProcess> process;

  void SetUp() override {
    UpdateFixture::SetUp();
    fs::create_directories(app);
    fs::create_directories(t / "tmp");
    // Stripped: the same program at a twentieth of the size.
    ASSERT_EQ(std::system(("strip -o '" + server.string() + "' '" + qyx::testing::server_bin() + "'").c_str()), 0);
    write_text(client, "old client");
    fs::permissions(client, fs::perms::owner_all);
    new_server_bytes = read_text(server) + "appended marker of 0.3.61";

    // The new client: leaves a marker, notes its own start in the update state (the release is
    // confirmed only once both programs have started) and starts the server beside it, as the
    // real one does.
    const fs::path src = t / "zipsrc";
    write_text(src / "bin/QYX-Server", new_server_bytes);
    write_text(src / "qyx-client", "#!/bin/sh\necho $$ > '" + (t / "client.pid").string() + "'\n"
                                   "python3 -c 'import json,sys; p=sys.argv[1]; s=json.load(open(p)); "
                                   "s[\"client_boot\"]={\"applied_at\":s.get(\"applied_at\"),\"attempts\":1,"
                                   "\"started\":True,\"version\":s[\"pending_version\"]}; open(p,\"w\").write(json.dumps(s))' '" +
                                   (t / "h/update-state.json").string() + "'\n"
                                   "QYX_CLIENT_PID=$$ ./qyx-server >/dev/null 2>&1 &\n"
                                   "echo $! > '" + (t / "new-server.pid").string() + "'\n"
                                   "wait\n");
    ASSERT_EQ(std::system(("cd '" + src.string() + "' && zip -q -1 ../pkg.zip bin/QYX-Server qyx-client").c_str()), 0);
    const std::string zip = read_text(t / "pkg.zip");
    fs::remove_all(src);
    fs::remove(t / "pkg.zip");
    rel.answer("/download/pkg-0.3.61.zip", 200, zip);
    publish(json{{"version", "0.3.61"}, {"sha256", core::digest_hex(core::Digest::Sha256, zip)},
                 {"download_url", "/download/pkg-0.3.61.zip"}, {"size_bytes", zip.size()}});

    proc::SpawnOptions o;
    o.argv = {"sleep", "120"};
    old_client = std::move(*proc::Child::spawn(o));
    env["QYX_PORTAL_URL"] = rel.base();
    env["QYX_CLIENT_PID"] = std::to_string(old_client->pid());
    env["QYX_SERVICES"] = "0";
    env["QYX_SELF_HEAL"] = "0";
    // A worker would outlive the kill of its server: none is started.
    env["QYX_EMBED_WORKER"] = "0";
    env["TMPDIR"] = (t / "tmp").string();
  }
  void TearDown() override {
    // The programs the helper started are no children of this test: ended by their ids.
    for (const char* name : {"new-server.pid", "client.pid"}) {
      auto text = core::read_file(t / name);
      if (!text) continue;
      const long pid = std::atol(std::string(core::trim(*text)).c_str());
      if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    UpdateFixture::TearDown();
  }
  void start(const std::map<std::string, std::string>& extra = {}) {
    auto e = env;
    for (const auto& [k, v] : extra) e[k] = v;
    process = qyx::testing::ServerProcess::start(e, {}, server);
    ASSERT_TRUE(process);
  }
  json call(const std::string& method, const std::string& path) {
    auto r = qyx::testing::http_request(port, method, path, method == "POST" ? "{}" : "",
                                        {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto v = core::parse_json(r.body);
    return v ? *v : json();
  }
  json state() const {
    auto v = core::parse_json(read_text(t / "h/update-state.json"));
    return v ? *v : json::object();
  }
  std::string server_log() const { return read_text(t / "h/data/logs/server.log"); }
  // The periodic check stages 0.3.61 (after the start's confirmation step, which must not see
  // this apply's pending version); the routes then show it and apply it.
  void stage_and_apply() {
    ASSERT_TRUE(wait_until([&] {
      return server_log().find("[INFO] update downloaded: 0.3.61; waiting for explicit OK in UI") != std::string::npos;
    })) << server_log();
    const json staged = call("GET", "/api/update/status");
    ASSERT_EQ(staged["status"], "ready_to_install") << staged.dump();
    EXPECT_EQ(call("POST", "/api/update/check"), staged);
    const auto asked = rel.log();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/download/pkg-0.3.61.zip"), 1);
    const json applied = call("POST", "/api/update/apply");
    ASSERT_EQ(applied["status"], "applied") << applied.dump();
    ASSERT_EQ(applied["version"], "0.3.61");
    EXPECT_EQ(read_text(server), new_server_bytes);
    EXPECT_NE(fs::status(server).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(state()["pending_version"], "0.3.61");
    EXPECT_EQ(state()["boot_attempts"], 0);
  }
};

TEST_F(UpdateRoad, RestartStartsTheNewServerWhichConfirmsItself) {
  fs::create_directories(t / "h/updates/0.3.61");
  write_text(t / "h/updates/x.part", "p");
  start();
  ASSERT_TRUE(process->wait_ready()) << process->err();
  EXPECT_NE(server_log().find("[INFO] update prune: removed 2 stale staged item(s)"), std::string::npos);
  const std::string old_hash = *core::sha256_file_hex(server);
  stage_and_apply();
  EXPECT_EQ(*core::sha256_file_hex(app / "qyx-server.old"), old_hash);
  EXPECT_TRUE(fs::exists(app / "qyx-client.old"));

  const json restart = call("POST", "/api/update/restart");
  EXPECT_EQ(restart, (json{{"restarting", true},
                           {"client_pid", old_client->pid()},
                           {"server_pid", process->child().pid()}}));
  EXPECT_NE(server_log().find("[INFO] update restart helper started"), std::string::npos);

  // The helper ends both programs, then the new client starts the new server.
  EXPECT_EQ(process->wait_exit(60s), 128 + 9);
  EXPECT_EQ(old_client->wait_for(60s), 128 + 9);
  ASSERT_TRUE(wait_until([&] { return fs::exists(t / "new-server.pid"); })) << "the new client never started";
  ASSERT_TRUE(wait_until([&] { return qyx::testing::http_request(port, "GET", "/api/ping").status == 200; }))
      << "the new server never answered";
  ASSERT_TRUE(wait_until([&] { return state().value("pending_version", "?") == ""; })) << state().dump();
  EXPECT_EQ(state()["confirmed_version"], "0.3.60");
  EXPECT_EQ(state()["boot_attempts"], 0);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(app / "qyx-server.old") && !fs::exists(app / "qyx-client.old"); }));
  EXPECT_EQ(read_text(server), new_server_bytes);
  // The helper has removed its own folder.
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(t / "tmp"); }));
}

TEST_F(UpdateRoad, TwoCrashedStartsOfTheNewBuildRollBack) {
  start();
  ASSERT_TRUE(process->wait_ready()) << process->err();
  const std::string old_hash = *core::sha256_file_hex(server);
  stage_and_apply();
  process.reset();  // the old process ends; no restart helper

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    start({{"QYX_BOOT_CRASH", "1"}});
    EXPECT_EQ(process->wait_exit(60s), 101) << process->err();
  }
  EXPECT_EQ(*core::sha256_file_hex(server), old_hash);
  EXPECT_EQ(state()["rolled_back_from"], "0.3.61");
  EXPECT_EQ(state()["pending_version"], "");
}

// The server on all interfaces inside a network namespace of its own, where 10.9.9.1 is an
// address of this machine that is not loopback; curl asks from inside it.
TEST_F(UpdateRoad, RestartAnswersOnlyLoopbackPeersOnTheRealRoute) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespace of our own";
  const std::string marker = (t / "client-started").string();
  write_text(client, "#!/bin/sh\ntouch '" + marker + "'\n");
  env["QYX_BIND"] = "0.0.0.0";
  process = qyx::testing::ServerProcess::start(
      env, {"-rn", "sh", "-c", "ip link set lo up && ip addr add 10.9.9.1/32 dev lo && exec '" + server.string() + "'"},
      "/usr/bin/unshare");
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->wait_ready()) << process->err();
  const std::string token(core::trim(read_text(t / "h/data/access_token")));
  const std::string p = std::to_string(port);
  auto restart_from = [&](const std::string& source, const std::string& target) {
    const std::string cmd = "nsenter -t " + std::to_string(process->child().pid()) +
                            " -U -n --preserve-credentials curl -s -X POST --data '{}' --interface " + source +
                            " -H 'Content-Type: application/json' -H 'X-QYX-Token: " + token + "' -H 'Host: " + target +
                            ":" + p + "' http://" + target + ":" + p + "/api/update/restart";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      ::pclose(f);
    }
    auto v = core::parse_json(out);
    return v ? *v : json(out);
  };
  EXPECT_EQ(restart_from("10.9.9.1", "10.9.9.1"), (json{{"error", "restart разрешён только с loopback"}, {"ok", false}}));
  EXPECT_TRUE(fs::is_empty(t / "tmp"));
  EXPECT_EQ(server_log().find("update restart"), std::string::npos);

  const json accepted = restart_from("127.0.0.2", "127.0.0.1");
  EXPECT_EQ(accepted.value("restarting", false), true) << accepted.dump();
  EXPECT_EQ(process->wait_exit(60s), 128 + 9);
  EXPECT_EQ(old_client->wait_for(60s), 128 + 9);
  EXPECT_TRUE(wait_until([&] { return fs::exists(marker); }));
}

}  // namespace
