// The .qyx folder listed in a real git repository's own exclude file: at the top of the work
// tree and below it, in a linked work tree, once only, and nowhere outside a repository.
#include "common/platform/git_exclude.hpp"

#include <gtest/gtest.h>

#include "common/core/fs.hpp"
#include "common/platform/project_files.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qyx::testing::command_output;
using qyx::testing::TempDir;
using qyx::testing::write_text;

std::string git(const fs::path& at, const std::string& args) {
  return command_output("cd '" + at.string() + "' && git " + args + " 2>&1");
}

TEST(GitExclude, TheQyxFolderIsListedInTheRepositorysOwnExcludeFile) {
  TempDir t;
  const fs::path repo = t / "repo";
  fs::create_directories(repo / "pkg/sub");
  git(repo, "init -q");
  write_text(repo / "pkg/a.py", "x = 1\n");
  EXPECT_EQ(qyx::platform::git_exclude_file(repo / "pkg/sub"), fs::weakly_canonical(repo / ".git/info/exclude"));

  // A folder made under .qyx of a project inside the work tree.
  ASSERT_TRUE(qyx::platform::ensure_project_dir(repo / "pkg", repo / "pkg/.qyx/handoff"));
  write_text(repo / "pkg/.qyx/handoff/n.md", "n");
  write_text(repo / ".qyx/aoci.json", "{}");
  EXPECT_EQ(git(repo, "status --porcelain --untracked-files=all"), "?? pkg/a.py");
  const std::string exclude = qyx::core::read_file(repo / ".git/info/exclude").value_or("");
  EXPECT_NE(exclude.find("\n.qyx/\n"), std::string::npos) << exclude;
  EXPECT_FALSE(fs::exists(repo / ".gitignore"));
  EXPECT_FALSE(fs::exists(repo / "pkg/.gitignore"));

  // Listed once: another project of the same repository finds the line there.
  qyx::platform::exclude_qyx_from_git(repo);
  const std::string again = qyx::core::read_file(repo / ".git/info/exclude").value_or("");
  EXPECT_EQ(again, exclude);

  // A linked work tree shares the repository's exclude file.
  git(repo, "-c user.name=t -c user.email=t@t commit -q --allow-empty -m one");
  git(repo, "worktree add -q '" + (t / "linked").string() + "'");
  ASSERT_TRUE(fs::is_regular_file(t / "linked/.git"));
  EXPECT_EQ(qyx::platform::git_exclude_file(t / "linked"), fs::weakly_canonical(repo / ".git/info/exclude"));
}

TEST(GitExclude, ARepositoryWithoutTheLineGetsItAndNothingOutsideOneIsWritten) {
  TempDir t;
  // The exclude file a repository ends with when it began with `before`.
  const auto after = [&](const std::string& name, const std::string& before) {
    const fs::path repo = t / name;
    fs::create_directories(repo);
    git(repo, "init -q");
    write_text(repo / ".git/info/exclude", before);
    qyx::platform::exclude_qyx_from_git(repo);
    return qyx::core::read_file(repo / ".git/info/exclude");
  };
  EXPECT_EQ(after("r", "# mine\n*.log"), "# mine\n*.log\n.qyx/\n");
  EXPECT_EQ(after("k", "/.qyx/\n"), "/.qyx/\n");

  const fs::path plain = t / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(qyx::platform::git_exclude_file(plain), std::nullopt);
  ASSERT_TRUE(qyx::platform::ensure_project_dir(plain, plain / ".qyx/spec"));
  EXPECT_FALSE(fs::exists(plain / ".git"));
}

}  // namespace
