/*
 * Runs is_network_path on real folders against a hand-written mount table, so the answers do not
 * depend on the machine's own mounts. Links are resolved first, then the deepest mount above the
 * path decides by its file system type.
 */
#include "common/platform/mounts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/fixtures/temp_dir.hpp"

namespace qyx::platform {
namespace {

namespace fs = std::filesystem;

TEST(IsNetworkPath, TheLongestMountPrefixOfTheRealPathDecides) {
  testing::TempDir d;
  const fs::path root = fs::canonical(d.path());
  for (const char* sub : {"share/local", "share2", "with space/x", "plain"}) fs::create_directories(root / sub);
  fs::create_directory_symlink(root / "share" / "local", root / "plain" / "link");
  const fs::path table = root / "mountinfo";
  const std::string r = root.string();
  // The fifth field is the mount point, the type follows the dash, and \040 is a space. /sha
  // begins /share2 as text but not as a path, so the cifs mount must not match.
  testing::write_text(table, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                             "40 22 0:50 / " + r + "/share rw,relatime shared:7 - nfs4 srv:/x rw\n"
                             "41 40 0:51 / " + r + "/share/local rw - ext4 /dev/sdb1 rw\n"
                             "42 22 0:52 / " + r + "/sha rw - cifs //srv/x rw\n"
                             "43 22 0:53 / " + r + "/with\\040space rw master:3 - fuse.sshfs u@h:/ rw\n"
                             "bad line\n");
  struct Case {
    fs::path path;
    bool remote;
  } cases[] = {
      {root / "share", true},         {root / "share" / "local", false}, {root / "share2", false},
      {root / "with space" / "x", true}, {root / "plain", false},          {root / "plain" / "link", false},
      {root / "missing", true},
  };
  // missing lies under the ext4 root, yet a path that does not exist counts as remote, as plain
  // does below without a table.
  for (const auto& c : cases) EXPECT_EQ(is_network_path(c.path, table), c.remote) << c.path;
  EXPECT_TRUE(is_network_path(root / "plain", root / "no-table"));
}

}  // namespace
}  // namespace qyx::platform
