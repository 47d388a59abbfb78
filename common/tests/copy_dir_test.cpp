// Copying a folder tree: contents and modes, links kept as links (never followed), and the first
// failure returned.
#include <gtest/gtest.h>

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
  fs::create_directory_symlink("..", src / "a" / "loop");
  fs::create_directory_symlink("/", src / "disk");
  fs::create_symlink("SKILL.md", src / "alias");

  auto r = core::copy_dir_recursive(src, t / "out" / "copy");
  ASSERT_TRUE(r) << r.error();
  const fs::path out = t / "out" / "copy";
  EXPECT_EQ(read_text(out / "SKILL.md"), "top");
  EXPECT_EQ(read_text(out / "a" / "b" / "deep.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  for (const char* link : {"a/loop", "disk", "alias"}) EXPECT_TRUE(fs::is_symlink(out / link)) << link;
  EXPECT_EQ(fs::read_symlink(out / "a" / "loop"), "..");
  EXPECT_EQ(fs::read_symlink(out / "disk"), "/");
  EXPECT_EQ(fs::status(out / "SKILL.md").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(out / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  // Nothing was reached through a link: only the tree's own entries are there.
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 8u);
}

TEST(CopyDir, TheFirstFailureEndsTheCopy) {
  TempDir t;
  EXPECT_FALSE(core::copy_dir_recursive(t / "missing", t / "out"));
  write_text(t / "src" / "f", "x");
  write_text(t / "file", "in the way");
  auto r = core::copy_dir_recursive(t / "src", t / "file" / "out");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // A folder where a file goes.
  fs::create_directories(t / "dst" / "f");
  EXPECT_FALSE(core::copy_dir_recursive(t / "src", t / "dst"));
  // A tree deeper than 64 levels is refused.
  fs::path deep = t / "deep";
  for (int i = 0; i < 66; ++i) deep /= "d";
  fs::create_directories(deep);
  auto d = core::copy_dir_recursive(t / "deep", t / "deep-copy");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("64"), std::string::npos) << d.error();
}
