// The real client started in a folder of its own: its start lines, the single-instance rule,
// the headless mode and the network probe.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "client/tests/app/client_run.hpp"
#include "tests/fixtures/command_output.hpp"
#include "qyx_version.hpp"

namespace qyx::client::testing {
namespace {

using qyx::testing::read_text;
using qyx::testing::write_text;

// Runs the real client as a child process and judges it by its log, its standard output, its exit
// code and its HTTP replies. A test first sets the environment and starts whatever must already
// hold a port, since both have to be in place before start() spawns the client. It then waits for
// a marker text before reading a stream, because output arrives while the client runs. Clients
// that reach headless mode are ended by a signal and must exit with 0; those that find their port
// taken end by themselves.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Moves on one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa". An empty needle gives the length of the text plus one.
std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A fake xdg-open first on PATH that records the address it was given.
void install_fake_xdg_open(ClientRun& c) {
  const auto dir = c.root() / "fakebin";
  fs::create_directories(dir);
  // The script appends, so a second call would leave a second line and break the exact comparison
  // of opened.txt.
  write_text(dir / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + (c.root() / "opened.txt").string() + "\"\n");
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  // The folder goes in front of the old PATH, so the fake wins while the other programs are still
  // found.
  c.env["PATH"] = dir.string() + ":" + c.env["PATH"];
}

TEST(ClientStart, StartLinesInOrderAndHeadlessServingUntilSigterm) {
  ClientRun c;
  // The password in this address must show up as [REDACTED] in the BOOT line, with the user and
  // host kept.
  c.env["HTTPS_PROXY"] = "http://u:pw@p:3128";
  c.env["NO_PROXY"] = "x";
  c.env.erase("QYX_SERVER_URL");  // the default address in the lines
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("headless: UI on http://127.0.0.1:" + std::to_string(c.ui_port) + "/ without a window"))
      << c.log();
  // Taken after the headless line has arrived, so the start lines before it on the same stream are
  // already complete.
  const auto lines = lines_of(c.log());
  const std::string P = std::to_string(c.ui_port);
  // Fatal on purpose: the indexing below would run past the end of a shorter log.
  ASSERT_GE(lines.size(), 6u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the architecture
  // after it varies by machine.
  EXPECT_EQ(lines[0].rfind("[qyx-client] INFO BOOT version=" + std::string(kVersion) + " os=linux arch=", 0), 0u);
  EXPECT_NE(lines[0].find(" exe=" + (c.bin_dir() / "qyx-client").string() + " "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" log=" + (c.documents() / "qyx_agent.log").string() + " "), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with(" proxy=HTTPS_PROXY=http://u:[REDACTED]@p:3128; NO_PROXY=x")) << lines[0];
  EXPECT_EQ(lines[1], "[qyx-client] INFO CONFIG ui_port=" + P +
                          " api_port=47801 server=http://127.0.0.1:47801 bind=0.0.0.0 exec=auto webview_profile=auto");
  EXPECT_EQ(lines[2].rfind("[qyx-client] INFO WEBVIEW2 runtime=webkitgtk-4.1 ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "[qyx-client] INFO MCP configured_servers=5");  // the default list, written on first use
  EXPECT_TRUE(fs::is_regular_file(c.root() / "appdata/Vandrelis/client/mcp_servers.json"));
  EXPECT_EQ(lines[4], "[qyx-client] INFO start version=" + std::string(kVersion) + " ui=http://0.0.0.0:" + P +
                          "/ server=http://127.0.0.1:47801 home=- log_dir=" + c.documents().string());
  // ClientRun sets QYX_NO_AUTOSTART to 1, so no line about starting a server may appear.
  EXPECT_EQ(count_of(c.log(), "SERVER_"), 0u);
  EXPECT_NE(c.log().find("[qyx-client] ERROR WebView2 не создан: no display"), std::string::npos);
  EXPECT_NE(read_text(c.documents() / "qyx_agent.log").find("webview build failed: no display"), std::string::npos);
  // This text ends the last of the three lines, so once it is there the whole output can be
  // compared exactly.
  EXPECT_TRUE(c.wait_out("/local_tools\n")) << c.out();
  EXPECT_EQ(c.out(), "qyx-client UI: http://0.0.0.0:" + P + "/  (server: http://127.0.0.1:47801)\n" +
                         "  LAN/WireGuard: открой http://<этот-хост>:" + P + "/\n" +
                         "  local exec: true  tools: " + (c.bin_dir() / "local_tools").string() + "\n");
  EXPECT_TRUE(fs::is_directory(c.bin_dir() / "local_tools"));

  auto page = qyx::testing::http_request(c.ui_port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  // The page itself must hold an empty CRLF line, with the program's name in lower case somewhere
  // before it.
  EXPECT_NE(page.body.find("\r\n\r\n"), std::string::npos);
  EXPECT_NE(page.body.substr(0, page.body.find("\r\n\r\n")).find("qyx"), std::string::npos);

  ::kill(c.child->pid(), SIGTERM);
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(ClientStart, LocalExecSwitchIsOffOnlyForZero) {
  // Only the exact text "0" turns local execution off; the word "false" and an empty value both
  // leave it on.
  const std::pair<const char*, const char*> cases[] = {{"0", "false"}, {"false", "true"}, {"", "true"}};
  for (const auto& [value, shown] : cases) {
    ClientRun c;
    c.env["QYX_LOCAL_EXEC"] = value;
    c.env["QYX_HOME"] = "/h";
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.wait_log("headless:")) << c.log();
    // The CONFIG line shows the variable as given, not the resolved switch: an empty value prints
    // as "exec=" followed by nothing, while an unset one prints as auto.
    EXPECT_NE(c.log().find(std::string(" exec=") + value + " webview_profile=auto"), std::string::npos) << value;
    EXPECT_NE(c.log().find(" home=/h "), std::string::npos);
    // The exec value stands before this text on the same line, so it has arrived once the text is
    // seen.
    EXPECT_TRUE(c.wait_out("  tools: ")) << c.out();
    EXPECT_NE(c.out().find(std::string("  local exec: ") + shown + "  tools: "), std::string::npos) << value;
    ::kill(c.child->pid(), SIGINT);
    EXPECT_EQ(c.wait_exit(), 0);
  }
}

// Bound to loopback, the start lines name that address and say the network is shut out; the
// page's info route gives the same address.
TEST(ClientStart, LoopbackBindIsWhatTheLinesAndTheInfoSay) {
  ClientRun c;
  c.env["QYX_UI_BIND"] = "127.0.0.1";
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("headless:")) << c.log();
  const std::string P = std::to_string(c.ui_port);
  EXPECT_TRUE(c.wait_out("  tools: ")) << c.out();
  EXPECT_NE(c.out().find("qyx-client UI: http://127.0.0.1:" + P + "/  (server: "), std::string::npos) << c.out();
  EXPECT_NE(c.out().find("  LAN/WireGuard: закрыто — UI слушает только 127.0.0.1:" + P +
                         " (QYX_UI_BIND=0.0.0.0 открывает сеть)\n"),
            std::string::npos)
      << c.out();
  // The hint with the placeholder host belongs to the open network address and must not appear for
  // a loopback bind.
  EXPECT_EQ(c.out().find("<этот-хост>"), std::string::npos);
  // The request below needs an accepting socket, so the port is checked by itself rather than
  // inferred from the log.
  ASSERT_TRUE(wait_until([&] { return port_listens(c.ui_port); }));
  const auto info = qyx::testing::http_request(c.ui_port, "GET", "/api/local/info");
  EXPECT_NE(info.body.find(R"("bind":"127.0.0.1:)" + P + "\""), std::string::npos) << info.body;
  ::kill(c.child->pid(), SIGTERM);
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(SingleInstance, AForeignProgramOnTheUiPortEndsTheStartWithTwo) {
  ClientRun c;
  // Python lists the folder it serves. An empty one gives a page that does not name the client,
  // unlike the titled page in the hand-over test.
  fs::create_directories(c.root() / "empty");
  auto foreign = start_python({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(c.ui_port)},
                              c.root() / "empty");
  // Without this wait the client could take the port first and start normally.
  ASSERT_TRUE(wait_until([&] { return port_listens(c.ui_port); }));
  ASSERT_TRUE(c.start());
  // No signal is sent: the client has to give up by itself, and 2 sets a port conflict apart from
  // a normal end.
  EXPECT_EQ(c.wait_exit(), 2);
  EXPECT_NE(c.log().find("[qyx-client] ERROR UI-порт " + std::to_string(c.ui_port) +
                         " уже занят другим процессом; закройте его или задайте QYX_UI_PORT"),
            std::string::npos)
      << c.log();
  // The conflict is found before the configuration is logged, and nothing goes to standard output.
  EXPECT_EQ(c.log().find("CONFIG"), std::string::npos);
  EXPECT_EQ(c.out(), "");
}

TEST(SingleInstance, AListenerThatNeverAnswersIsAConflictAfterTheReceiveLimit) {
  ClientRun c;
  // The accepted sockets are kept in a list because Python would close a dropped one, and the
  // client would then see the connection end instead of silence.
  auto mute = start_python({"python3", "-c",
                            "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," + std::to_string(c.ui_port) +
                                "))\ns.listen(8)\nc=[]\nwhile True: c.append(s.accept())\n"},
                           c.root());
  ASSERT_TRUE(wait_until([&] { return port_listens(c.ui_port); }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.start());
  EXPECT_EQ(c.wait_exit(), 2);
  // The clock starts before the client does, so start-up time counts too. The lower bound shows
  // that the client really waited for an answer; a closed connection would end the check much
  // sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_NE(c.log().find("уже занят другим процессом"), std::string::npos) << c.log();
}

TEST(SingleInstance, APageNamingTheProgramIsHandedOverToTheBrowserWithoutADisplay) {
  ClientRun c;
  install_fake_xdg_open(c);
  fs::create_directories(c.root() / "page");
  // The title is what marks this page as the client's own; the same Python server without it is
  // treated as foreign.
  write_text(c.root() / "page" / "index.html", "<html><title>QYX</title></html>");
  auto other = start_python({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(c.ui_port)},
                            c.root() / "page");
  ASSERT_TRUE(wait_until([&] { return port_listens(c.ui_port); }));
  c.env["QYX_NO_AUTOSTART"] = "0";  // a hand-over starts no server either
  // Nothing listens at this address, and autostart is on, so the missing SERVER_ line shows that
  // the hand-over came before an attempt to start a server.
  c.env["QYX_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(qyx::testing::free_port());
  ASSERT_TRUE(c.start());
  EXPECT_EQ(c.wait_exit(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(c.ui_port) + "/";
  EXPECT_NE(c.log().find("[qyx-client] INFO уже запущен на " + url + " — открываю существующий"), std::string::npos)
      << c.log();
  EXPECT_EQ(c.log().find("SERVER_"), std::string::npos);
  // The opener is a process of its own, so its record may appear only after the client has exited.
  ASSERT_TRUE(wait_until([&] { return fs::exists(c.root() / "opened.txt"); }));
  EXPECT_EQ(read_text(c.root() / "opened.txt"), url + "\n");
}

TEST(NetProbe, RouterLines) {
  // A loopback router that answers everything with 404.
  ClientRun c;
  const int router_port = qyx::testing::free_port();
  auto router = start_python(
      {"python3", "-c",
       "import http.server\nclass H(http.server.BaseHTTPRequestHandler):\n def do_GET(self): self.send_error(404)\n"
       "http.server.HTTPServer(('127.0.0.1'," + std::to_string(router_port) + "), H).serve_forever()\n"},
      c.root());
  ASSERT_TRUE(wait_until([&] { return port_listens(router_port); }));
  const std::string R = std::to_string(router_port);

  // An empty want list means the probe must stay silent, as it does for an unset address and for
  // one made only of spaces.
  struct Case {
    std::optional<std::string> url;
    std::vector<std::string> want;  // fragments of the NET lines, in order
  } cases[] = {
      {std::nullopt, {}},
      {"  ", {}},
      {"http://127.0.0.1:" + R + "/", {"INFO NET ROUTER dns=127.0.0.1 addr=127.0.0.1:" + R + " resolve_ms=",
                                       "INFO NET ROUTER url=http://127.0.0.1:" + R + " status=404 Not Found ms="}},
  };
  for (const auto& cs : cases) {
    // A fresh client, folder and UI port for each case, so lines from one case cannot satisfy
    // another.
    ClientRun run;
    if (cs.url) run.env["QYX_ROUTER_URL"] = *cs.url;
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.wait_log("headless:"));
    // The last fragment is waited for, so the ones expected before it are in the log too. For a
    // silent case there is nothing to wait for, hence the short sleep.
    if (!cs.want.empty()) ASSERT_TRUE(run.wait_log(cs.want.back())) << run.log();
    else std::this_thread::sleep_for(300ms);
    // Each search starts where the previous match began, which enforces the order. After a miss
    // the position is npos, so the later fragments fail as well.
    std::size_t at = 0;
    for (const auto& w : cs.want) {
      at = run.log().find(w, at);
      EXPECT_NE(at, std::string::npos) << w << "\n" << run.log();
    }
    if (cs.want.empty()) EXPECT_EQ(run.log().find("NET "), std::string::npos) << run.log();
    ::kill(run.child->pid(), SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
  }
}

TEST(NetProbe, AClosedPortAndASecretInTheAddress) {
  // The address below names no port, so plain http goes to port 80; a listener there would answer,
  // and the expected error line would not come.
  if (!qyx::testing::port_is_free(80)) GTEST_SKIP() << "something listens on port 80";
  ClientRun c;
  // The logged form loses both the token's value and the trailing slash.
  c.env["QYX_ROUTER_URL"] = "http://127.0.0.1/x?token=abc/";
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log(" error=")) << c.log();
  // The leading space matters: "resolve_ms=" in the dns line does not contain " ms=", so this
  // waits for the time at the end of a later line.
  ASSERT_TRUE(c.wait_log(" ms=", 10s));
  ASSERT_TRUE(c.wait_log("headless:"));
  // Copied only after the waits, so the checks below look at one unchanging text.
  const auto log = c.log();
  EXPECT_NE(log.find("INFO NET ROUTER dns=127.0.0.1 addr=127.0.0.1:443 resolve_ms="), std::string::npos) << log;
  EXPECT_NE(log.find("WARN NET ROUTER url=http://127.0.0.1/x?token=[REDACTED] error="), std::string::npos) << log;
  // The secret must be missing from the whole log, not just from the line checked above.
  EXPECT_EQ(log.find("abc"), std::string::npos);
  ::kill(c.child->pid(), SIGTERM);
  EXPECT_EQ(c.wait_exit(), 0);
}

// In a network namespace of its own (no interfaces, so the lookup fails on this machine alone)
// the name cannot be resolved: the dns line names the host and the error, then the url line.
TEST(NetProbe, AnUnresolvableName) {
  // Creating a namespace without privileges may be forbidden on a machine, so the test tries it
  // first and skips rather than fails.
  if (qyx::testing::command_output("unshare -rn true 2>/dev/null && echo ok").find("ok") == std::string::npos)
    GTEST_SKIP() << "unshare -rn is not allowed here";
  ClientRun c;
  // These words go in front of the client's path in the argument list. Without a fork option,
  // unshare replaces itself with the client, so the child's pid is the client's and the signal
  // below reaches it.
  c.launcher = {"unshare", "-rn"};
  c.env["QYX_ROUTER_URL"] = "http://nohost.invalid/";
  ASSERT_TRUE(c.start());
  // The url line is expected after the dns line, so waiting for it covers both.
  ASSERT_TRUE(c.wait_log("NET ROUTER url=", 20s)) << c.log();
  ASSERT_TRUE(c.wait_log("headless:")) << c.log();
  const auto log = c.log();
  const auto dns = log.find("WARN NET ROUTER dns=nohost.invalid error=");
  const auto url = log.find("WARN NET ROUTER url=http://nohost.invalid error=");
  EXPECT_NE(dns, std::string::npos) << log;
  EXPECT_NE(url, std::string::npos) << log;
  // Compares positions in the log: the failed lookup must be reported before the failed request.
  EXPECT_LT(dns, url);
  ::kill(c.child->pid(), SIGTERM);
  EXPECT_EQ(c.wait_exit(), 0);
}

}  // namespace
}  // namespace qyx::client::testing
