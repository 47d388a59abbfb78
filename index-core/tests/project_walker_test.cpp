/*
 * Makes small trees on disk and checks which paths walk_project_files collects from them and how
 * it spells them. The walker appends to the caller's list in no fixed order, so tests that compare
 * whole lists go through walk_sorted. Depth, file cap and additional folders to skip come from
 * environment variables that are read again for later calls, so a ScopedEnv has to be alive while
 * the walk runs.
 */
#include "index-core/project_walker.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "index-core/tests/index_test_support.hpp"

namespace qyx::index {
namespace {

using testing::Project;
using Paths = std::vector<std::string>;

// The walk starts at the root itself, which is level 0, so the paths come out relative to it.
Paths walk_sorted(const Project& p) {
  Paths out;
  walk_project_files(p.root(), p.root(), out, 0);
  std::sort(out.begin(), out.end());
  return out;
}

bool has(const Paths& paths, const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); }

// The default is 7 and the lowest limit is 1, so "0" still enters the first folder level. A plus
// sign is accepted; a leading blank, a minus, trailing letters or an empty value fall back to 7.
TEST(ProjectWalker, DepthLimitAndItsSetting) {
  Project p;
  p.write("r.py", "");
  p.write("a/x.py", "");
  p.write("a/b/x.py", "");
  p.write("a/b/c/d/e/f/x.py", "");
  p.write("a/b/c/d/e/f/g/x.py", "");
  p.write("a/b/c/d/e/f/g/h/x.py", "");
  // Folder levels listed per value: the root is level 0.
  const struct {
    const char* value;
    // The row for "40" says 8 only because the tree ends there; it shows that the limit can go
    // above the default.
    std::size_t deepest;
  } cases[] = {{nullptr, 7}, {"0", 1}, {"1", 1}, {"+5", 5}, {"40", 8}, {" 5", 7}, {"-1", 7}, {"5x", 7}, {"", 7}};
  const std::pair<std::string, std::size_t> files[] = {
      {"r.py", 0}, {"a/x.py", 1}, {"a/b/x.py", 2}, {"a/b/c/d/e/f/x.py", 6}, {"a/b/c/d/e/f/g/x.py", 7},
      {"a/b/c/d/e/f/g/h/x.py", 8}};
  for (const auto& c : cases) {
    qyx::testing::ScopedEnv env("QYX_INDEX_MAX_DEPTH", c.value);
    const Paths got = walk_sorted(p);
    for (const auto& [file, level] : files)
      EXPECT_EQ(has(got, file), level <= c.deepest) << (c.value ? c.value : "(unset)") << " " << file;
  }
}

// A readable number is held between 100 and 100000, so "10" becomes 100 and "500000" becomes
// 100000. Text that is no number, or has too many digits to fit, gives the default of 5000 instead
// of the nearest bound.
TEST(ProjectWalker, MaxFilesSetting) {
  const struct {
    const char* value;
    std::uint64_t cap;
  } cases[] = {{nullptr, 5000}, {"10", 100}, {"500000", 100000}, {"abc", 5000}, {"+250", 250}, {" 250", 5000},
               {"99999999999999999999999", 5000}};
  for (const auto& c : cases) {
    qyx::testing::ScopedEnv env("QYX_INDEX_MAX_FILES", c.value);
    EXPECT_EQ(index_max_files(), c.cap) << (c.value ? c.value : "(unset)");
  }
}

TEST(ProjectWalker, FolderAndFileRules) {
  Project p;
  for (const char* rel :
       {"Node_Modules/x.js", "BUILD/x.py", "Pods/x.swift.c", ".github/x.py", "sub/__PYCACHE__/x.py", "dist2/x.ts",
        "bin/x.go", "Generated/x.py", "deep/GENERATED/x.py", "deep/er/docs/x.md", "docs-old/x.md", "docs.py",
        "README.MD", "Main.JAVA", "app.Svelte", ".eslintrc.js", "config.json", "script.sh", "Makefile", ".gitignore",
        "x.", "a.b.hpp"})
    p.write(rel, "");
  // Names in the list are trimmed, compared without regard to case and matched at any depth, so
  // deep/GENERATED is skipped. Only whole folder names count: docs-old/x.md and the file docs.py
  // stay. The names add to the built-in ones, as BUILD and Pods are skipped too.
  qyx::testing::ScopedEnv env("QYX_INDEX_SKIP_DIRS", " Generated , docs");
  EXPECT_EQ(walk_sorted(p), (Paths{".eslintrc.js", "Main.JAVA", "README.MD", "a.b.hpp", "app.Svelte", "bin/x.go",
                                   "dist2/x.ts", "docs-old/x.md", "docs.py"}));
}

TEST(ProjectWalker, LinksAndSpecialFilesContributeNothingAndNothingBlocks) {
  Project p;
  qyx::testing::TempDir outside;
  qyx::testing::write_text(outside / "o.py", "x");
  p.write("src/a.py", "x");
  // Following this link would list src/a.py a second time under linked/.
  fs::create_directory_symlink(p / "src", p / "linked");
  fs::create_directory_symlink(outside.path(), p / "out");
  fs::create_symlink(p / "src/a.py", p / "l.py");
  fs::create_symlink(outside / "o.py", p / "o.py");
  // Opening a pipe for reading waits for a writer, so a walker that opened it would hang here.
  ASSERT_EQ(::mkfifo((p / "p.py").c_str(), 0600), 0);
  // A socket bound at a path, as a running tool may leave in a project.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (p / "s.py").string();
  // The path must be shorter than the array, so that the zeroed address keeps a terminating zero
  // after the copy.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(walk_sorted(p), (Paths{"src/a.py"}));
  ::close(fd);
}

// The 150 files in a/b are enough to reach the cap of 100 there. On the way back up, a and the
// root may each add their own z.py, which gives 102 at most; the exact number depends on the order
// in which the folders are read.
TEST(ProjectWalker, TheCapIsPassedByAtMostOnePathPerFolderLevel) {
  Project p;
  for (int i = 0; i < 150; ++i) p.write("a/b/f" + std::to_string(i) + ".py", "");
  p.write("a/z.py", "");
  p.write("z.py", "");
  qyx::testing::ScopedEnv env("QYX_INDEX_MAX_FILES", "100");
  Paths out;
  walk_project_files(p.root(), p.root(), out, 0);
  EXPECT_GE(out.size(), 100u);
  EXPECT_LE(out.size(), 102u);  // the folder a/b lies two levels deep
}

TEST(ProjectWalker, PathsAreRelativeWithSlashesAndInvalidNamesShowTheReplacement) {
  Project p;
  p.write("src/lib/a.rs", "");
  // The byte 0xff is not valid UTF-8 and appears as U+FFFD, the bytes EF BF BD, in the result.
  p.write(std::string("src/caf\xff/b.rs"), "");
  // A backslash is an ordinary character in a Linux file name, yet the path comes out with a
  // slash, as if there were a folder src/back.
  p.write(std::string("src/back\\slash.rs"), "");
  p.write(std::string("bad\xfe.rs"), "");  // a name that is not UTF-8 has no extension
  EXPECT_EQ(walk_sorted(p), (Paths{"src/back/slash.rs", "src/caf\xEF\xBF\xBD/b.rs", "src/lib/a.rs"}));
  Paths none;
  // A folder that does not exist gives an empty list and no exception.
  walk_project_files(p / "missing", p / "missing", none, 0);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qyx::index
