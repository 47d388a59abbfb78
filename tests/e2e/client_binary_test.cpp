// The real qyx-client binary: its log lines reach standard error and the diagnostic log of the
// Documents folder the environment names.
#include <gtest/gtest.h>

#include "qyx_version.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using namespace std::chrono_literals;

TEST(ClientBinary, LogsToStandardErrorAndTheDiagnosticLog) {
  TempDir t;
  auto env = isolated_env(t.path(), free_port());
  auto client = ServerProcess::start(env, {"--version"}, client_bin());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->wait_exit(), 0);
  const std::string line = std::string("INFO qyx-client ") + qyx::kVersion;
  EXPECT_EQ(client->err(), "[qyx-client] " + line + "\n");
  const std::string diag = read_text(fs::path(env["QYX_DOCUMENTS_DIR"]) / "qyx_agent.log");
  EXPECT_TRUE(diag.ends_with("] " + line + "\n")) << diag;
}

// Both programs answer --help and --version and refuse an unknown argument without starting:
// no listener opens and no data folder is made.
TEST(ProgramCommandLine, HelpVersionAndUnknownArgumentsEndAtOnce) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string out_has;  // on standard output
    std::string err_has;  // on standard error, one line
  };
  const std::string version = qyx::kVersion;
  const std::vector<Case> cases = {
      {"server", {"--version"}, 0, "qyx-server " + version + "\n", ""},
      {"server", {"--help"}, 0, "--embed-worker --port N", ""},
      {"server", {"-h"}, 0, "README.md", ""},
      {"server", {"--dump-tools", "--help"}, 0, "--dump-tools", ""},
      {"server", {"--bogus"}, 2, "", "неизвестный аргумент «--bogus»"},
      {"server", {"serve"}, 2, "", "неизвестный аргумент «serve»"},
      {"server", {"--port", "5"}, 2, "", "QYX_PORT"},
      {"client", {"--version"}, 0, "qyx-client " + version + "\n", ""},
      {"client", {"--help"}, 0, "README.md", ""},
      {"client", {"--bogus"}, 2, "", "неизвестный аргумент «--bogus»"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args[0]));
    TempDir t;
    const int port = free_port();
    auto env = isolated_env(t.path(), port);
    env["QYX_UI_PORT"] = std::to_string(free_port());
    auto p = ServerProcess::start(env, c.args, c.program == "server" ? server_bin() : client_bin());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(), c.code) << p->err();
    EXPECT_NE(p->out().find(c.out_has), std::string::npos) << p->out();
    if (c.code != 0) {
      const std::string err = p->err();
      EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_TRUE(p->out().empty()) << p->out();
    }
    EXPECT_FALSE(fs::exists(fs::path(env["QYX_DATA_DIR"]) / "chats.sqlite3"));
  }
}
