// The real qyx-client's UI port over loopback: taking the port (retries, giving up, the bind
// host), the config script and the guards as curl sends them, and the real xdg-open handing an
// address to the browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/tests/app/client_run.hpp"
#include "common/platform/paths.hpp"
#include "tests/fixtures/command_output.hpp"

namespace qyx::client::testing {
namespace {

using qyx::testing::command_output;
using qyx::testing::read_text;
using qyx::testing::write_text;

// Holds 0.0.0.0:port bound but not listening: the client's bind fails, while its
// single-instance probe finds nobody answering.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PortHolder() { release(); }
  bool ok() const { return ok_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// SIGTERM once the client takes it (its handler is set as it starts serving headless; a library
// thread could end it before).
void stop(ClientRun& c) {
  ASSERT_TRUE(c.wait_log("headless: UI on")) << c.log();
  ::kill(c.child->pid(), SIGTERM);
}

std::string curl(const std::string& args) { return command_output("curl -s -m 10 " + args); }

TEST(UiPort, GivesUpOnAHeldPortAfterFiftyAttemptsWithExitOne) {
  ClientRun c;
  PortHolder holder(c.ui_port);
  ASSERT_TRUE(holder.ok());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.start());
  auto code = c.wait_exit(40s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(code, 1) << c.log();
  EXPECT_GE(took, 9s);
  const std::string line = "[qyx-client] ERROR не удалось занять UI-порт 0.0.0.0:" + std::to_string(c.ui_port) + ": ";
  EXPECT_NE(c.log().find(line), std::string::npos) << c.log();
}

TEST(UiPort, TakesAPortFreedWithinTheRetriesSilently) {
  ClientRun c;
  PortHolder holder(c.ui_port);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(c.start());
  std::this_thread::sleep_for(3s);
  holder.release();
  ASSERT_TRUE(wait_until([&] { return port_listens(c.ui_port); }, 10s)) << c.log();
  EXPECT_EQ(c.log().find("UI-порт"), std::string::npos) << c.log();
  EXPECT_EQ(qyx::testing::http_request(c.ui_port, "GET", "/app.js").status, 200);
  stop(c);
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(UiPort, BindHostLoopbackOnlyAndTheConfigScriptOverTheWire) {
  ClientRun c;
  c.env["QYX_UI_BIND"] = "127.0.0.1";
  c.env.erase("QYX_SERVER_URL");  // the script names the default server
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(wait_until([&] { return port_listens(c.ui_port); }, 20s)) << c.log();
  const std::string P = std::to_string(c.ui_port);
  const std::string listening = command_output("ss -Hltn 'sport = :" + P + "'");
  EXPECT_NE(listening.find("127.0.0.1:" + P), std::string::npos) << listening;
  EXPECT_EQ(listening.find("0.0.0.0:" + P), std::string::npos) << listening;

  const std::string url = "http://127.0.0.1:" + P + "/config.js?v=ui40";
  // The second statement names the client that served the page, the same on every request.
  const std::string script = curl("--http1.0 -H 'Host:' '" + url + "'");
  const auto nl = script.find('\n');
  ASSERT_NE(nl, std::string::npos) << script;
  const std::string id_line = script.substr(nl);
  EXPECT_TRUE(id_line.starts_with("\nwindow.QYX_CLIENT_ID = \"client-") && id_line.ends_with("\";")) << id_line;
  EXPECT_EQ(script, R"(window.QYX_SERVER = "http://127.0.0.1:47801";)" + id_line);
  EXPECT_EQ(curl("-H 'Host: 192.168.1.20:47800' '" + url + "'"), R"(window.QYX_SERVER = "http://192.168.1.20:47801";)" + id_line);
  EXPECT_EQ(curl("-H 'Host: :47800' '" + url + "'"), R"(window.QYX_SERVER = "http://127.0.0.1:47801";)" + id_line);
  const std::string headers = curl("-D - -o /dev/null '" + url + "'");
  EXPECT_NE(headers.find("Content-Type: application/javascript; charset=utf-8"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Cache-Control: no-store"), std::string::npos) << headers;

  // The guard as curl meets it: its own Host passes the check (and fails only on the body),
  // another site's name does not.
  const std::string post = "-o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -d '{\"url\":\"ftp://x\"}' ";
  EXPECT_EQ(curl(post + "http://127.0.0.1:" + P + "/api/local/open_url"), "400");
  EXPECT_EQ(curl(post + "-H 'Host: evil.example:" + P + "' http://127.0.0.1:" + P + "/api/local/open_url"), "403");
  stop(c);
  EXPECT_EQ(c.wait_exit(), 0);
}

// A peer that is not loopback, without leaving the machine: in a network namespace of the
// test's own, loopback also carries 10.9.9.1, and a connection to it comes from it.
TEST(UiPort, ANonLoopbackPeerIsRefusedTheGuardedRoutesOverTheWire) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespace of our own (unshare -rn) here";
  ClientRun c;
  const std::string P = std::to_string(c.ui_port);
  const std::string post = "curl -s -m 10 -w ' %{http_code}\\n' -X POST -H 'Content-Type: application/json' -H 'Host: localhost:" + P +
                           "' -d '{\"url\":\"ftp://x\"}' ";
  const std::string script =
      "ip link set lo up && ip addr add 10.9.9.1/32 dev lo || exit 3\n"
      "'" + (c.bin_dir() / "qyx-client").string() + "' 2>/dev/null >/dev/null & pid=$!\n"
      "i=0; until curl -s -o /dev/null http://127.0.0.1:" + P + "/config.js; do i=$((i+1)); [ $i -gt 300 ] && break; sleep 0.1; done\n" +
      post + "http://10.9.9.1:" + P + "/api/local/open_url\n" +
      post + "http://127.0.0.1:" + P + "/api/local/open_url\n"
      "curl -s -m 10 -o /dev/null -w 'info %{http_code}\\n' http://10.9.9.1:" + P + "/api/local/info\n"
      "kill $pid; wait $pid\n";
  proc::SpawnOptions so;
  so.argv = {"unshare", "-rn", "sh", "-c", script};
  so.env = c.env;
  auto child = proc::Child::spawn(so);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE((*child)->wait_for(60s).has_value());
  EXPECT_EQ((*child)->out(), "local open url: loopback only 403\nожидается http(s) URL 400\ninfo 200\n") << (*child)->err();
}

TEST(UiPort, RealXdgOpenHandsTheAddressToTheBrowserUnchanged) {
  if (!platform::find_on_path("xdg-open")) GTEST_SKIP() << "xdg-open is not installed";
  ClientRun c;
  write_text(c.root() / "browser", "#!/bin/sh\nprintf '%s' \"$*\" > \"" + (c.root() / "opened").string() + "\"\n");
  fs::permissions(c.root() / "browser", fs::perms::owner_all);
  c.env["BROWSER"] = (c.root() / "browser").string();
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                        "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
    c.env.erase(v);
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(wait_until([&] { return port_listens(c.ui_port); }, 20s)) << c.log();
  auto res = qyx::testing::http_request(c.ui_port, "POST", "/api/local/open_url", R"({"url":"https://e.x/?a=1&b=2"})",
                                        {"Content-Type: application/json"});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"ok":true})");
  ASSERT_TRUE(wait_until([&] { return fs::exists(c.root() / "opened"); }, 10s));
  EXPECT_EQ(read_text(c.root() / "opened"), "https://e.x/?a=1&b=2");
  stop(c);
  EXPECT_EQ(c.wait_exit(), 0);
}

}  // namespace
}  // namespace qyx::client::testing
