// Copying a folder tree: contents and modes, links kept as links (never followed), and the first
// failure returned.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/core/copy_dir.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::testing;

TEST(CopyDir, CopiesTheTreeAndKeepsLinksAsLinks) {
  TempDir t;
  const fs::path src = t / "src";
  write_text(src / "SKILL.md", "top");
  write_text(src / "a" / "b" / "deep.txt", "deep");
  fs::create_directories(src / "empty");
  // Followed, this link would lead back into src without end, and the next one into the whole
  // disk.
  fs::create_directory_symlink("..", src / "a" / "loop");
  fs::create_directory_symlink("/", src / "disk");
  fs::create_symlink("SKILL.md", src / "alias");

  // The parent folder out does not exist yet; the copy has to make it.
  auto r = core::copy_dir_recursive(src, t / "out" / "copy");
  ASSERT_TRUE(r) << r.error();
  const fs::path out = t / "out" / "copy";
  EXPECT_EQ(read_text(out / "SKILL.md"), "top");
  EXPECT_EQ(read_text(out / "a" / "b" / "deep.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  for (const char* link : {"a/loop", "disk", "alias"}) EXPECT_TRUE(fs::is_symlink(out / link)) << link;
  EXPECT_EQ(fs::read_symlink(out / "a" / "loop"), "..");
  EXPECT_EQ(fs::read_symlink(out / "disk"), "/");
  // Masked to the nine rwx bits: 0600 for the file, 0700 for the folder.
  EXPECT_EQ(fs::status(out / "SKILL.md").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(out / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  // Nothing was reached through a link: only the tree's own entries are there.
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) ++entries;
  // SKILL.md, a, a/b, a/b/deep.txt, empty and the three links make eight. The iterator does not
  // enter linked folders by default.
  EXPECT_EQ(entries, 8u);
}

TEST(CopyDir, TheFirstFailureEndsTheCopy) {
  TempDir t;
  EXPECT_FALSE(core::copy_dir_recursive(t / "missing", t / "out"));
  write_text(t / "src" / "f", "x");
  write_text(t / "file", "in the way");
  // The target's parent is a regular file, so no folder can be made there.
  auto r = core::copy_dir_recursive(t / "src", t / "file" / "out");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // A folder where a file goes.
  fs::create_directories(t / "dst" / "f");
  EXPECT_FALSE(core::copy_dir_recursive(t / "src", t / "dst"));
  // A tree deeper than 64 levels is refused.
  fs::path deep = t / "deep";
  // 66 nested folders pass the limit, and the error text must name the 64.
  for (int i = 0; i < 66; ++i) deep /= "d";
  fs::create_directories(deep);
  auto d = core::copy_dir_recursive(t / "deep", t / "deep-copy");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("64"), std::string::npos) << d.error();
}

TEST(CopyDir, BundleRuleKeepsOnlyLinksInsideTheSource) {
  TempDir t;
  const fs::path src = t / "bundle";
  write_text(src / "plugin.json", "{}");
  write_text(src / "bin" / "tools" / "run.sh", "echo");
  fs::create_directories(src / "empty");
  write_text(t / "secret", "outside");
  fs::create_directory_symlink("/", src / "root");
  fs::create_symlink(t / "secret", src / "bin" / "secret");
  // From bin, two steps up is the folder that holds the bundle, so this reaches the same outside
  // file as the link above.
  fs::create_symlink("../../secret", src / "bin" / "up");
  fs::create_symlink("tools/run.sh", src / "bin" / "run");
  fs::create_symlink(src / "plugin.json", src / "manifest");  // absolute, yet inside
  fs::create_symlink("missing", src / "dangling");
  fs::create_directory_symlink(".", src / "bin" / "self");
  // Read as text, bin/self/../.. is the bundle itself and looks inside. On disk self leads to bin,
  // so the first .. gives the bundle and the second its parent. Only resolving the link shows it.
  fs::create_symlink("self/../..", src / "bin" / "escape");  // ".." after a link leaves the bundle

  const fs::path out = t / "installed" / "b";
  // Links left out are not failures: the call still succeeds.
  auto r = core::copy_dir_recursive(src, out, core::CopyLinks::inside_source);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(out / "bin" / "tools" / "run.sh"), "echo");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  // symlink_status looks at the link itself; plain exists would call a copied dangling link
  // missing and hide the mistake.
  for (const char* skipped : {"root", "bin/secret", "bin/up", "dangling", "bin/escape"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / skipped))) << skipped;
  ASSERT_TRUE(fs::is_symlink(out / "bin" / "run"));
  EXPECT_EQ(fs::read_symlink(out / "bin" / "run"), "tools/run.sh");
  EXPECT_EQ(read_text(out / "bin" / "run"), "echo");
  // The absolute inside link now points into the copy, not back at the source.
  ASSERT_TRUE(fs::is_symlink(out / "manifest"));
  EXPECT_EQ(fs::read_symlink(out / "manifest"), "plugin.json");
  EXPECT_TRUE(fs::is_symlink(out / "bin" / "self"));

  // A real failure names the entry.
  write_text(t / "again" / "plugin.json" / "x", "a folder where the file goes");
  auto in_the_way = core::copy_dir_recursive(src, t / "again", core::CopyLinks::inside_source);
  ASSERT_FALSE(in_the_way);
  // The path in the message is the source's, though the obstacle is in the destination.
  EXPECT_TRUE(in_the_way.error().starts_with("copy " + (src / "plugin.json").string() + ": ")) << in_the_way.error();
  // Root reads files whatever their mode, so the copy would not fail.
  if (::geteuid() != 0) {
    write_text(src / "locked", "x");
    fs::permissions(src / "locked", fs::perms::none);
    auto f = core::copy_dir_recursive(src, t / "third", core::CopyLinks::inside_source);
    // Restored before the assertions, since a failing ASSERT leaves the test at once.
    fs::permissions(src / "locked", fs::perms::owner_all);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "copy " + (src / "locked").string() + ": Permission denied (os error 13)");
  }
}
