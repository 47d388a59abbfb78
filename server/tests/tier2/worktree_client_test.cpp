// The worktree removal through the server's real hub and the real client binary, on a real
// repository whose worktree folder name holds a single quote and a space.
#include <gtest/gtest.h>

#include "server/tests/tier2/client_on_hub.hpp"
#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {
namespace {

namespace fs = std::filesystem;
using qyx::testing::write_text;

TEST(WorktreeThroughTheClient, RemovesAQuotedWorktreeAndIgnoresAPlainFolder) {
  tier2::testing::ClientOnHub on;
  ASSERT_EQ(on.start(), "");
  const fs::path dir = on.dir.path();
  const fs::path repo = dir / "repo";
  const fs::path wt = dir / "it's a tree";
  write_text(repo / "a.txt", "a\n");
  auto sh = [&](const std::string& line) {
    return std::system(("cd '" + repo.string() + "' && " + line + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(sh("git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -q -m init"), 0);
  ASSERT_EQ(sh("git worktree add -q --detach \"" + wt.string() + "\""), 0);
  ASSERT_TRUE(fs::exists(wt / "a.txt"));

  const agent::ToolExecContext ctx = on.context(dir.string());
  remove_git_worktree(ctx, repo.string(), wt.string());
  EXPECT_FALSE(fs::exists(wt));

  fs::create_directories(dir / "plain");
  remove_git_worktree(ctx, repo.string(), (dir / "plain").string());
  EXPECT_TRUE(fs::exists(dir / "plain"));
}

}  // namespace
}  // namespace qyx::tier2
