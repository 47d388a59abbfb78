// The worktree removal through the server's real hub and the real client binary, on a real
// repository whose worktree folder name holds a single quote and a space.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hub/client_registry.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/client_process.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qyx::testing::write_text;

TEST(WorktreeThroughTheClient, RemovesAQuotedWorktreeAndIgnoresAPlainFolder) {
  qyx::testing::TempDir dir;
  qyx::testing::LoopbackHub loop;
  ASSERT_TRUE(loop.start());
  auto client = qyx::testing::ClientProcess::start(dir / "client", loop.base, {{"QYX_POLLERS", "1"}},
                                                   qyx::testing::client_bin());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->wait_ready()) << client->out() << client->err();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (hub::list_clients(*loop.state.clients).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(hub::list_clients(*loop.state.clients).empty());

  const fs::path repo = dir / "repo";
  const fs::path wt = dir / "it's a tree";
  write_text(repo / "a.txt", "a\n");
  auto sh = [&](const std::string& line) {
    return std::system(("cd '" + repo.string() + "' && " + line + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(sh("git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -q -m init"), 0);
  ASSERT_EQ(sh("git worktree add -q --detach \"" + wt.string() + "\""), 0);
  ASSERT_TRUE(fs::exists(wt / "a.txt"));

  agent::ToolExecContext ctx;
  ctx.hub = loop.state.hub;
  ctx.project_path = dir.path().string();
  remove_git_worktree(ctx, repo.string(), wt.string());
  EXPECT_FALSE(fs::exists(wt));

  fs::create_directories(dir / "plain");
  remove_git_worktree(ctx, repo.string(), (dir / "plain").string());
  EXPECT_TRUE(fs::exists(dir / "plain"));
}

}  // namespace
}  // namespace qyx::tier2
