/*
 * Runs a table of launch commands and arguments through derive_server_name and compares the name
 * that comes back.
 */
#include "common/core/server_name.hpp"

#include <gtest/gtest.h>

using qyx::core::derive_server_name;

TEST(DeriveServerName, TakesThePackageArgumentElseTheCommand) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    // Prefixes come off in order, repeated mcp-server- first, then repeated server-:
    // server-mcp-server-x loses just its leading server-, while
    // mcp-server-mcp-server-server-server-y shrinks to y.
    std::string name;
  } cases[] = {
      {"uvx", {"--from", "autocad-mcp-pro", "autocad-mcp"}, "autocad-mcp-pro"},
      {"npx", {"-y", "@scope/server-files"}, "files"},
      {"mcp-server-git", {}, "git"},
      {"server-mcp-server-x", {}, "mcp-server-x"},
      {"mcp-server-mcp-server-server-server-y", {}, "y"},
      {"python", {"-m", "robot_mcp"}, "python"},
      {"C:\\tools\\my server.exe", {}, "C--tools-my-server-exe"},
      {"--", {}, "--"},
      {"", {}, ""},
      {"node", {"", "-x/y", "./dist/имя-сервера"}, "имя-сервера"},
      {"run", {"a/"}, "run"},  // nothing after the last slash: the command as given
  };
  for (const auto& c : cases) EXPECT_EQ(derive_server_name(c.command, c.args), c.name) << c.command;
}
