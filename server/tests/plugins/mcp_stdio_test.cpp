// The stdio MCP client against real child processes: a python3 server that misbehaves on
// request, and the reference server of tests/mcp under node.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/core/fs.hpp"
#include "plugins/mcp_stdio.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the stdio MCP client through real child processes and checks the results, error texts and
// time limits it reports. fake() describes a python3 server whose behaviour is picked by the MODE
// variable, and one_call() takes a config through spawn, handshake, one request and exit, handing
// back either the result or the first error. The order matters: the initialize exchange comes
// before other requests, and the exit wait comes last, after which the child's whole process group
// must be gone.
ServerCfg fake(const std::string& mode, std::map<std::string, std::string> env = {}) {
  env["MODE"] = mode;
  return ServerCfg{"fake", "python3", {std::string(testing::source_dir()) + "/tests/fixtures/mcp_line_server.py"}, env};
}

// A negative pid addresses the process group and signal 0 only probes it. ESRCH means that no
// member is left, while another errno such as EPERM would mean that the group still exists.
bool group_gone(pid_t pid) { return ::kill(-pid, 0) != 0 && errno == ESRCH; }

// Spawns, runs the handshake and one request, and always ends the process.
std::expected<json, std::string> one_call(const ServerCfg& cfg, std::string_view method, const json& params,
                                          std::chrono::milliseconds limit = kMcpRequestLimit) {
  auto s = mcp_stdio_spawn(cfg);
  if (!s) return std::unexpected(s.error());
  s->request_limit = limit;
  // Taken while the child runs, because the group check after wait_child_exit still needs it.
  const pid_t pid = s->child->pid();
  auto init = mcp_stdio_initialize(*s);
  // Id 2 follows the handshake, which uses id 1. After a failed handshake no request is sent and
  // its error becomes the result, yet the process is still ended below.
  std::expected<json, std::string> r = init ? mcp_stdio_request(*s, 2, method, params) : std::unexpected(init.error());
  wait_child_exit(*s);
  EXPECT_TRUE(group_gone(pid));
  return r;
}

TEST(McpStdio, HandshakeSkipsNoiseAndMatchesTheIntegerId) {
  testing::TempDir tmp;
  const auto first = tmp.path() / "first.txt";
  auto r = one_call(fake("banner", {{"FIRST", first.string()}}), "tools/list", json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"method", "tools/list"}, {"params", json::object()}}));
  // nlohmann's json keeps object keys sorted, so the exact bytes can be compared, down to the line
  // end that closes the message.
  EXPECT_EQ(*core::read_file(first),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},\"clientInfo\":"
            "{\"name\":\"qyx-server\",\"version\":\"0.1\"},\"protocolVersion\":\"2024-11-05\"}}\n");
}

TEST(McpStdio, FailuresAndOddReplies) {
  const struct {
    const char* mode;
    // Holding the whole expected value lets one comparison cover both outcomes: a null result is a
    // success, unlike the two error texts.
    std::expected<json, std::string> want;
  } cases[] = {
      {"null_error", std::unexpected(std::string("mcp error: null"))},
      {"empty", json(nullptr)},
      {"exit", std::unexpected(std::string("server closed stdout"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(one_call(fake(c.mode), "tools/list", json::object()), c.want);
  }
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the text open.
  EXPECT_EQ(mcp_stdio_spawn(ServerCfg{"x", "nope", {}, {}}).error().rfind("spawn nope: ", 0), 0u);
}

TEST(McpStdio, NoMatchingReplyEndsAtTheDeadline) {
  for (const char* mode : {"string_id", "chatter"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(one_call(fake(mode), "tools/list", json::object(), std::chrono::milliseconds(500)),
              std::unexpected(std::string("timeout")));
  }
}

// The full 25 s deadline once, on a server that never answers with the right id.
TEST(McpStdio, TheRealDeadlineIsTwentyFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(one_call(fake("string_id"), "tools/list", json::object()), std::unexpected(std::string("timeout")));
  // Just a lower bound, as starting and ending the child add to the 25 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

TEST(McpStdio, ALineAboveTheCapFails) {
  // LEN is derived from the client's own constant, so the case follows when the cap changes.
  auto r = one_call(fake("long_line", {{"LEN", std::to_string(kMcpLineLimit)}}), "tools/list", json::object());
  EXPECT_EQ(r, std::unexpected(std::string("read: line too long")));
}

TEST(McpStdio, TheChildGetsItsEnvButNoCredentials) {
  testing::ScopedEnv secret("QYX_TEST_API_KEY", "sk-secret");
  testing::ScopedEnv token("QYX_EMBED_TOKEN", "tok");
  testing::ScopedEnv plain("QYX_TEST_PLAIN", "kept");
  auto r = one_call(fake("env", {{"EXTRA", "given"}}), "tools/list", json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["EXTRA"], "given");
  EXPECT_EQ((*r)["QYX_TEST_PLAIN"], "kept");
  EXPECT_FALSE(r->contains("QYX_TEST_API_KEY"));
  EXPECT_FALSE(r->contains("QYX_EMBED_TOKEN"));
}

TEST(McpStdio, ServersFromConfig) {
  // No config, a non-object and a servers value that is no array give nullopt, while an empty
  // array is a valid answer of its own.
  EXPECT_EQ(mcp_servers_from_config(std::nullopt), std::nullopt);
  EXPECT_EQ(mcp_servers_from_config(json::array()), std::nullopt);
  EXPECT_EQ(mcp_servers_from_config(json{{"servers", "x"}}), std::nullopt);
  EXPECT_EQ(mcp_servers_from_config(json{{"servers", json::array()}}), json::array());
  EXPECT_EQ(mcp_servers_from_config(json{{"servers", {{{"name", "a"}}}}}), (json{{{"name", "a"}}}));
}

TEST(McpStdio, TheReferenceServerListsAndCalls) {
  // The first parent_path drops the program's name and the second its folder, so /b/x/harness
  // leads to /b/npm/mcp.
  const fs::path everything = fs::path(testing::client_harness_bin()).parent_path().parent_path() /
                              "npm/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(fs::exists(everything)) << everything;
  const ServerCfg cfg{"everything", "node", {everything.string(), "stdio"}, {}};
  auto listed = one_call(cfg, "tools/list", json::object());
  ASSERT_TRUE(listed) << listed.error();
  bool echo = false;
  for (const auto& t : (*listed)["tools"]) echo = echo || t["name"] == "echo";
  EXPECT_TRUE(echo);

  auto s = mcp_stdio_spawn(cfg);
  ASSERT_TRUE(s) << s.error();
  const pid_t pid = s->child->pid();
  ASSERT_TRUE(mcp_stdio_initialize(*s));
  auto called = mcp_stdio_request(*s, 3, "tools/call", json{{"arguments", {{"message", "hi"}}}, {"name", "echo"}});
  // Ends the child before the assertions, since a failed ASSERT leaves the test at once.
  wait_child_exit(*s);
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ((*called)["content"][0]["text"], "Echo: hi");
  EXPECT_TRUE(group_gone(pid));
}

}  // namespace
}  // namespace qyx::plugins
