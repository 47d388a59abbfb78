// The server check of a starting client against the real qyx-server, a fake old one, a foreign
// program and nothing, on a loopback port of the test's.
#include "app/server_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "client/tests/app/client_run.hpp"
#include "common/platform/listeners.hpp"

namespace qyx::client::testing {
namespace {

using qyx::testing::read_text;
using qyx::testing::write_text;

TEST(PingAnswer, CurrentVersionsAndCapabilities) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"caps":{"tool_events":true},"version":"0.3.60"})", true},
      {R"({"caps":{"tool_events":true},"version":"0.4.0"})", true},
      {R"({"caps":{"tool_events":true},"version":"1.0"})", true},
      {R"({"caps":{"tool_events":true},"version":"v0.3.61-beta"})", true},
      {R"({"caps":{"tool_events":true},"version":""})", false},
      {R"({"caps":{"tool_events":true},"version":"0.3.59"})", false},
      {R"({"caps":{"tool_events":"true"},"version":"0.4.0"})", false},
      {R"({"caps":{},"version":"0.4.0"})", false},
      {R"({"version":"0.4.0"})", false},
      {R"({"caps":{"tool_events":true},"version":4})", false},
      {R"([1])", false},
      {"not json", false},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(app::ping_is_current(body), want) << body;
}

TEST(EnsureServer, AServerElsewhereIsLeftAloneWithoutALine) {
  ::testing::internal::CaptureStderr();
  app::EnsureOptions o;
  o.exe_dir = "/nonexistent";
  const auto t0 = std::chrono::steady_clock::now();
  app::ensure_server("http://192.0.2.10:9000", o);
  app::ensure_server("http://localhost.example:80", o);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);  // nothing was dialled
}

// Ends whatever listens on the port when the test ends: the server the client started.
struct PortSweeper {
  int port;
  ~PortSweeper() {
    for (auto inode : platform::listening_socket_inodes(static_cast<std::uint16_t>(port)))
      if (auto pid = platform::socket_owner(inode)) platform::kill_process(*pid);
  }
};

class ServerCheck : public ::testing::Test {
 protected:
  ServerCheck() : q(qyx::testing::free_port()), sweeper{q} {
    c.env.erase("QYX_NO_AUTOSTART");
    c.env["QYX_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(q);
    install_program(build_bin_dir() / "qyx-server", c.bin_dir() / "qyx-server");
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(q); }
  std::string server_lines() const {
    std::string out;
    std::istringstream in(c.log());
    for (std::string l; std::getline(in, l);)
      if (l.find("SERVER_") != std::string::npos) out += l.substr(l.find("SERVER_")) + "\n";
    return out;
  }
  void stop_client() {
    ASSERT_TRUE(c.wait_log("headless:")) << c.log();
    ::kill(c.child->pid(), SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
  }
  int q;
  ClientRun c;
  PortSweeper sweeper;
};

TEST_F(ServerCheck, ACurrentServerIsKept) {
  auto env = qyx::testing::isolated_env(c.root() / "s", q);
  auto server = qyx::testing::ServerProcess::start(env, {}, build_bin_dir() / "qyx-server");
  ASSERT_TRUE(server && server->wait_ready());
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("start version=")) << c.log();
  EXPECT_EQ(server_lines(), "SERVER_PROBE host=" + host() + " up=true modern=true\n");
  stop_client();
}

TEST_F(ServerCheck, AnOldServerIsReplacedAndTheNewOneOutlivesTheClient) {
  const auto fake_dir = c.root() / "old";
  fs::create_directories(fake_dir);
  write_text(fake_dir / "qyx-server",
             "#!/usr/bin/python3\n"
             "import http.server, sys\n"
             "class H(http.server.BaseHTTPRequestHandler):\n"
             "    def do_GET(self):\n"
             "        b = b'{\"caps\":{\"tool_events\":true},\"version\":\"0.3.59\"}'\n"
             "        self.send_response(200); self.send_header('Content-Length', str(len(b))); self.end_headers()\n"
             "        self.wfile.write(b)\n"
             "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
  fs::permissions(fake_dir / "qyx-server", fs::perms::owner_all);
  auto fake = start_python({(fake_dir / "qyx-server").string(), std::to_string(q)}, fake_dir);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(wait_until([&] { return port_listens(q); }));
  ASSERT_EQ(platform::process_name(fake->pid()), "qyx-server");

  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("SERVER_READY", 60s)) << c.log();
  EXPECT_EQ(server_lines(), "SERVER_PROBE host=" + host() + " up=true modern=false\n" +
                                "SERVER_SPAWN exe=" + (c.bin_dir() / "qyx-server").string() +
                                " ok=true log=" + (c.documents() / "qyx_agent.log").string() + "\n" +
                                "SERVER_READY modern=true\n");
  EXPECT_EQ(fake->wait_for(10s), 128 + SIGKILL);
  EXPECT_EQ(read_text(c.tmp() / "qyx_ensure.log"), "killed port " + std::to_string(q) + " up_after=false\n");

  auto inodes = platform::listening_socket_inodes(static_cast<std::uint16_t>(q));
  ASSERT_FALSE(inodes.empty());
  auto pid = platform::socket_owner(inodes[0]);
  ASSERT_TRUE(pid);
  const auto environ = read_text("/proc/" + std::to_string(*pid) + "/environ");
  auto has = [&](const std::string& kv) { return environ.find(std::string(1, '\0') + kv + '\0') != std::string::npos; };
  EXPECT_TRUE(has("QYX_PORT=" + std::to_string(q)));
  EXPECT_TRUE(has("QYX_BIND=127.0.0.1"));
  EXPECT_TRUE(has("QYX_CLIENT_PID=" + std::to_string(c.child->pid())));
  EXPECT_TRUE(has("QYX_DIAG_LOG=" + (c.documents() / "qyx_agent.log").string()));

  stop_client();
  EXPECT_TRUE(app::probe_server_caps(host()));  // it runs on without the client
  // Its output went to the end of the diagnostic log.
  EXPECT_NE(read_text(c.documents() / "qyx_agent.log").find("start version="), std::string::npos);
}

TEST_F(ServerCheck, AForeignListenerIsLeftAlone) {
  fs::create_directories(c.root() / "empty");
  auto foreign = start_python({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(q)}, c.root() / "empty");
  ASSERT_TRUE(wait_until([&] { return port_listens(q); }));
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("SERVER_READY", 60s)) << c.log();
  EXPECT_NE(server_lines().find("SERVER_READY modern=false\n"), std::string::npos) << server_lines();
  EXPECT_TRUE(foreign->running());
  EXPECT_EQ(read_text(c.tmp() / "qyx_ensure.log"), "killed port " + std::to_string(q) + " up_after=true\n");
  stop_client();
}

TEST_F(ServerCheck, NothingOnThePortStartsTheServer) {
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("SERVER_READY", 60s)) << c.log();
  const auto lines = server_lines();
  EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), "SERVER_PROBE host=" + host() + " up=false modern=false\n");
  EXPECT_NE(lines.find("SERVER_SPAWN exe=" + (c.bin_dir() / "qyx-server").string() + " ok=true"), std::string::npos);
  EXPECT_NE(lines.find("SERVER_READY modern=true"), std::string::npos);
  EXPECT_FALSE(fs::exists(c.tmp() / "qyx_ensure.log"));
  stop_client();
}

// A release whose server crashes on exec (the first 4 KB of a real one), applied and awaiting its
// confirming start: one client start tries it twice, puts the kept server back and starts that.
TEST_F(ServerCheck, ACrashingReleaseIsRolledBackByTheClientThatStartsIt) {
  const fs::path bin = c.bin_dir(), home = c.root() / "home";
  c.env["QYX_HOME"] = home.string();
  fs::rename(bin / "qyx-server", bin / "qyx-server.old");  // the kept previous build (a link to the real one)
  const std::string real = read_text(build_bin_dir() / "qyx-server");
  const std::string crashing = real.substr(0, 4096);
  write_text(bin / "qyx-server", crashing);
  fs::permissions(bin / "qyx-server", fs::perms::owner_all);
  write_text(home / "update-state.json", R"({"pending_version":"0.3.99","boot_attempts":0,"applied_at":1700000000})");

  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("SERVER_ROLLBACK", 120s)) << c.log();
  ASSERT_TRUE(wait_until([&] { return server_lines().ends_with("SERVER_READY modern=true\n"); }, 60s)) << c.log();
  const std::string lines = server_lines();
  EXPECT_NE(lines.find("SERVER_UPDATE pending=0.3.99 did not start; starting it once more\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("SERVER_ROLLBACK from=0.3.99: the new server did not start twice\n"), std::string::npos) << lines;
  // The old server answers; the crashing build is kept aside; the state says rolled back.
  EXPECT_TRUE(app::probe_server_caps(host()));
  EXPECT_EQ(read_text(bin / "qyx-server").size(), real.size());
  EXPECT_EQ(read_text(bin / "qyx-server.broken"), crashing);
  EXPECT_FALSE(fs::exists(bin / "qyx-server.old"));
  const auto state = nlohmann::json::parse(read_text(home / "update-state.json"));
  EXPECT_EQ(state["pending_version"], "");
  EXPECT_EQ(state["rolled_back_from"], "0.3.99");
  EXPECT_EQ(state["boot_attempts"], 0);
  stop_client();
}

// A release that dies after its boot check: the client's second start is the one the server
// counts as its second, the server rolls itself back, and the client starts the previous one.
TEST_F(ServerCheck, AReleaseThatDiesAfterItsBootCheckIsRolledBackWithinOneClientStart) {
  const fs::path bin = c.bin_dir(), home = c.root() / "home";
  c.env["QYX_HOME"] = home.string();
  fs::rename(bin / "qyx-server", bin / "qyx-server.old");
  install_program(build_bin_dir() / "qyx-server", bin / "qyx-real");
  // The new build: the real server, made to die right after its boot check.
  const std::string release = "#!/bin/sh\nQYX_BOOT_CRASH=1 exec \"$(dirname \"$0\")/qyx-real\" \"$@\"\n";
  write_text(bin / "qyx-server", release);
  fs::permissions(bin / "qyx-server", fs::perms::owner_all);
  write_text(home / "update-state.json", R"({"pending_version":"0.3.99","boot_attempts":0})");

  ASSERT_TRUE(c.start());
  ASSERT_TRUE(wait_until([&] { return server_lines().find("SERVER_READY modern=true") != std::string::npos; }, 120s))
      << c.log();
  const std::string lines = server_lines();
  EXPECT_NE(lines.find("SERVER_UPDATE pending=0.3.99 did not start; starting it once more\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("SERVER_ROLLBACK"), std::string::npos) << lines;  // the server did it itself
  EXPECT_TRUE(app::probe_server_caps(host()));
  EXPECT_EQ(read_text(bin / "qyx-server.broken"), release);
  const auto state = nlohmann::json::parse(read_text(home / "update-state.json"));
  EXPECT_EQ(state["pending_version"], "");
  EXPECT_EQ(state["rolled_back_from"], "0.3.99");
  EXPECT_NE(read_text(home / "data/logs/server.log").find("обновление 0.3.99 откачено: 2 неудачных запуска"),
            std::string::npos);
  stop_client();
}

// A release whose server passes its boot check and answers, then dies: the client starts it
// again (the server's second start, which rolls back), and when that one dies too the previous
// server is started; the state names the release for the page's notice.
TEST_F(ServerCheck, AReleaseThatDiesAfterItAnsweredIsStartedAgainThenRolledBack) {
  const fs::path bin = c.bin_dir(), home = c.root() / "home";
  c.env["QYX_HOME"] = home.string();
  fs::rename(bin / "qyx-server", bin / "qyx-server.old");
  install_program(build_bin_dir() / "qyx-server", bin / "qyx-real");
  // The new build: the real server, killed once it has answered for a moment.
  const std::string release =
      "#!/bin/sh\n\"$(dirname \"$0\")/qyx-real\" \"$@\" &\npid=$!\n"
      "until curl -s -o /dev/null \"http://127.0.0.1:$QYX_PORT/api/ping\"; do sleep 0.1; done\n"
      "sleep 1.5\nkill -9 $pid\n";
  write_text(bin / "qyx-server", release);
  fs::permissions(bin / "qyx-server", fs::perms::owner_all);
  write_text(home / "update-state.json", R"({"pending_version":"0.3.99","boot_attempts":0})");

  ASSERT_TRUE(c.start());
  ASSERT_TRUE(wait_until([&] {
    const auto state = nlohmann::json::parse(read_text(home / "update-state.json"), nullptr, false);
    return state.is_object() && state.value("rolled_back_from", "") == "0.3.99";
  }, 120s)) << c.log();
  // The previous server answers, and goes on answering.
  ASSERT_TRUE(wait_until([&] { return app::probe_server_caps(host()); }, 60s)) << c.log();
  ASSERT_TRUE(wait_until([&] { return server_lines().find("SERVER_DIED pending=0.3.99 deaths=2") != std::string::npos; }, 60s))
      << server_lines();
  EXPECT_NE(server_lines().find("SERVER_DIED pending=0.3.99 deaths=1\n"), std::string::npos) << server_lines();
  EXPECT_EQ(read_text(bin / "qyx-server").size(), read_text(build_bin_dir() / "qyx-server").size());
  const auto state = nlohmann::json::parse(read_text(home / "update-state.json"));
  EXPECT_EQ(state["pending_version"], "");
  EXPECT_TRUE(app::probe_server_caps(host()));
  stop_client();
}

// The release's client ended before it came up, and this is its second start: both programs go
// back to the kept pair, the running new server is ended and the previous client takes over.
TEST_F(ServerCheck, AClientThatNeverCameUpIsRolledBackAtItsSecondStart) {
  const fs::path bin = c.bin_dir(), home = c.root() / "home";
  c.env["QYX_HOME"] = home.string();
  c.env["QYX_NO_AUTOSTART"] = "1";
  install_program(build_bin_dir() / "qyx-server", bin / "qyx-server.old");
  const fs::path marker = c.root() / "previous-client-ran";
  write_text(bin / "qyx-client.old", "#!/bin/sh\necho \"$QYX_HOME\" > '" + marker.string() + "'\n");
  fs::permissions(bin / "qyx-client.old", fs::perms::owner_all);
  write_text(home / "update-state.json",
             R"({"pending_version":"0.3.99","boot_attempts":1,"applied_at":5,)"
             R"("client_boot":{"applied_at":5,"attempts":1,"started":false,"version":"0.3.99"}})");

  ASSERT_TRUE(c.start());
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, 60s)) << c.log();
  EXPECT_EQ(read_text(marker), home.string() + "\n");
  EXPECT_EQ(c.wait_exit(), 0);
  const auto state = nlohmann::json::parse(read_text(home / "update-state.json"));
  EXPECT_EQ(state["pending_version"], "");
  EXPECT_EQ(state["rolled_back_from"], "0.3.99");
  EXPECT_TRUE(fs::exists(bin / "qyx-client.broken"));
  EXPECT_FALSE(fs::exists(bin / "qyx-client.old"));
  EXPECT_NE(c.log().find("CLIENT_ROLLBACK from=0.3.99: the new client did not start twice"), std::string::npos) << c.log();
}

TEST_F(ServerCheck, NoServerProgramBesideTheClientStartsNothing) {
  fs::remove(c.bin_dir() / "qyx-server");
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("start version=")) << c.log();
  EXPECT_EQ(server_lines(), "SERVER_PROBE host=" + host() + " up=false modern=false\n");
  stop_client();
}

}  // namespace
}  // namespace qyx::client::testing
