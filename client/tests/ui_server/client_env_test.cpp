/*
 * Checks how proxy variables are listed for display and how the local tools folder is taken from
 * its setting, with the environment changed through scoped fixtures.
 */
#include "ui_server/client_env.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::ui_server {
namespace {

TEST(ClientEnv, ProxyVariablesAreListedInOrderWithCredentialsMasked) {
  qyx::testing::ScopedEnvs env;
  env.set("HTTPS_PROXY", "http://u:pw@p:3128");
  env.set("NO_PROXY", "x");
  env.set("HTTP_PROXY", "");
  env.unset("ALL_PROXY");
  // The order is that of the names asked for. A variable set to nothing is still listed, as
  // HTTP_PROXY=, while an unset one is left out.
  EXPECT_EQ(describe_proxy_env({"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY"}),
            (std::vector<std::string>{"HTTPS_PROXY=http://u:[REDACTED]@p:3128", "HTTP_PROXY=", "NO_PROXY=x"}));
  env.unset("HTTPS_PROXY");
  env.unset("HTTP_PROXY");
  EXPECT_EQ(describe_proxy_env({"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY"}), std::vector<std::string>{"NO_PROXY=x"});
}

TEST(ClientEnv, LocalToolsFolderFromTheSettingIsNeverCreated) {
  qyx::testing::TempDir tmp;
  const auto wanted = tmp.path() / "missing" / "tools";
  qyx::testing::ScopedEnv env("QYX_LOCAL_TOOLS", wanted.c_str());
  EXPECT_EQ(local_tools_dir(), wanted);
  EXPECT_FALSE(fs::exists(wanted));
}

}  // namespace
}  // namespace qyx::client::ui_server
