// The ping's configured port and local address from a real server binary with its own
// ports.json beside it. Each row runs in a private network namespace (`unshare -rn`): the fixed
// ports of the rows cannot meet another program's, and with no default route there the local
// address is the empty text.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/core/json_read.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool own_netns_available() { return command_output("unshare -rn sh -c 'ip link set lo up && echo yes' 2>/dev/null") == "yes"; }

// Starts `bin` with `env` inside a namespace of its own, waits for its ping on 127.0.0.1:`port`
// (at most 30 s), prints it and stops the server.
std::string ping_in_own_netns(const fs::path& bin, const std::map<std::string, std::string>& env, int port) {
  std::string vars;
  for (const auto& [k, v] : env) vars += " " + quoted(k + "=" + v);
  const std::string url = quoted("http://127.0.0.1:" + std::to_string(port) + "/api/ping");
  const std::string script =
      "ip link set lo up || exit 97\n"
      "env -i" + vars + " " + quoted(bin.string()) + " >/dev/null 2>&1 &\n"
      "pid=$!; i=0\n"
      "while [ $i -lt 300 ]; do\n"
      "  out=$(curl -s --max-time 2 " + url + ") && [ -n \"$out\" ] && { echo \"$out\"; kill $pid; wait $pid; exit 0; }\n"
      "  kill -0 $pid 2>/dev/null || exit 96\n"
      "  i=$((i+1)); sleep 0.1\n"
      "done\n"
      "kill $pid; exit 98\n";
  return command_output("unshare -rn sh -c " + quoted(script) + " 2>&1");
}

}  // namespace

TEST(PingPorts, ConfiguredPortAndNoAddressWithoutARoute) {
  if (!own_netns_available()) GTEST_SKIP() << "no private network namespace here (unshare -rn)";
  struct Row {
    const char* name;
    std::optional<std::string> ports_json;
    std::optional<std::string> qyx_port;
    int api_port;
  };
  const std::vector<Row> rows = {
      {"api_port as digits text", R"({"api_port":"47810"})", std::nullopt, 47810},
      {"api_port 0, server_port", R"({"api_port":0,"server_port":47802})", std::nullopt, 47802},
      {"QYX_PORT with a plus sign", std::nullopt, "+47899", 47899},
      {"QYX_PORT letters, then the file", R"({"api_port":47812})", "abc", 47812},
      {"nothing", std::nullopt, std::nullopt, 47801},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    fs::create_directories(t / "bin");
    const fs::path bin = t / "bin" / "qyx-server";
    std::error_code ec;
    fs::create_hard_link(server_bin(), bin, ec);
    if (ec) fs::copy_file(server_bin(), bin);
    if (row.ports_json) write_text(t / "bin" / "ports.json", *row.ports_json);
    auto env = isolated_env(t.path(), 0);
    env.erase("QYX_PORT");
    if (row.qyx_port) env["QYX_PORT"] = *row.qyx_port;
    env["QYX_EMBED_WORKER"] = "0";
    const std::string out = ping_in_own_netns(bin, env, row.api_port);
    const auto ping = qyx::core::parse_json(out);
    ASSERT_TRUE(ping && ping->is_object()) << out;
    EXPECT_EQ((*ping)["status"], "ok");
    EXPECT_EQ((*ping)["api_port"], row.api_port);
    EXPECT_EQ((*ping)["lan_ip"], "");
  }
}
