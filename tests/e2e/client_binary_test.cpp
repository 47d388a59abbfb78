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
