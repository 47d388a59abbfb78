// The local API of the real qyx-client on its UI port, reached with curl and a raw HTTP client.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "client/tests/app/client_run.hpp"
#include "common/proc/process.hpp"

namespace qyx::client::testing {
namespace {

using nlohmann::json;
using qyx::testing::write_text;

// Runs curl and returns its standard output alone. With -s -S the progress display is off but
// errors are still written, to standard error, so they do not show up in the result. A failed
// start returns a text that is not JSON.
std::string curl(const std::vector<std::string>& args) {
  proc::SpawnOptions so;
  so.argv = {"curl", "-s", "-S"};
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  auto c = proc::Child::spawn(so);
  if (!c) return "spawn failed";
  (*c)->wait_for(30s);
  return (*c)->out();
}

TEST(LocalApiClient, TheRealClientServesTheLocalApi) {
  ClientRun c;
  write_text(c.root() / "tools/t.json", R"({"name":"hello","command":"echo from tool"})");
  write_text(c.root() / "files/a.txt", "текст");
  // The variable has to be set before start, since a process receives its environment when it is
  // created.
  c.env["QYX_LOCAL_TOOLS"] = (c.root() / "tools").string();
  ASSERT_TRUE(c.start());
  // A started process need not be listening yet, so the requests wait for this log line.
  ASSERT_TRUE(c.wait_log("headless:")) << c.log();
  const std::string base = "http://127.0.0.1:" + std::to_string(c.ui_port);

  // The -d option makes curl send a POST, which is why no method is named here.
  auto exec = json::parse(curl({"-H", "Content-Type: application/json", "-d", R"({"cmd":"echo hi"})",
                                base + "/api/local/exec"}),
                          nullptr, false);
  EXPECT_EQ(exec["stdout"], "hi\n") << exec.dump();
  const std::string tool = curl({"-X", "POST", base + "/api/local/tools/hello/run"});
  EXPECT_NE(tool.find(R"("stdout":"from tool\n")"), std::string::npos) << tool;
  auto file = qyx::testing::http_request(c.ui_port, "GET",
                                         "/api/local/file?path=" + (c.root() / "files/a.txt").string());
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(json::parse(file.body)["text"], "текст");
  auto get_exec = qyx::testing::http_request(c.ui_port, "GET", "/api/local/exec");
  // The path exists but not for GET, so the answer is 405 and not 404.
  EXPECT_EQ(get_exec.status, 405);
  ::kill(c.child->pid(), SIGTERM);
  // SIGTERM has to lead to an orderly exit with code 0, not to death by the signal.
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(LocalApiClient, TheSwitchOffRefusesFilesAndExecButNotPreview) {
  ClientRun c;
  c.env["QYX_LOCAL_EXEC"] = "0";
  write_text(c.root() / "a.txt", "x");
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(c.wait_log("headless:")) << c.log();
  const std::string path = (c.root() / "a.txt").string();
  auto fs = qyx::testing::http_request(c.ui_port, "GET", "/api/local/fs?path=" + c.root().string());
  EXPECT_EQ(fs.status, 403);
  EXPECT_EQ(fs.body, "local API disabled");
  auto exec = qyx::testing::http_request(c.ui_port, "POST", "/api/local/exec", R"({"cmd":"true"})",
                                         {"Content-Type: application/json"});
  // Refusals are plain text, not JSON, and the wording differs: the file listing says local API,
  // this route says local exec.
  EXPECT_EQ(exec.body, "local exec disabled");
  // The preview reads a file in the same folder whose listing was just refused, so the switch
  // alone makes the difference.
  auto preview = qyx::testing::http_request(c.ui_port, "GET", "/api/local/preview?path=" + path);
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(json::parse(preview.body)["text"], "x");
  ::kill(c.child->pid(), SIGTERM);
  EXPECT_EQ(c.wait_exit(), 0);
}

}  // namespace
}  // namespace qyx::client::testing
