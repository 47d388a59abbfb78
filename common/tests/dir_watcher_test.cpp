#include "common/platform/dir_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fixtures/temp_dir.hpp"

namespace qyx::platform {
namespace {

using Clock = std::chrono::steady_clock;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// Everything that arrives within `window` after the first event.
WatchBatch gather(DirWatcher& w, std::chrono::milliseconds window = std::chrono::milliseconds(300)) {
  WatchBatch all = w.wait(Clock::now() + std::chrono::seconds(10));
  const auto deadline = Clock::now() + window;
  while (!all.closed && Clock::now() < deadline) {
    WatchBatch more = w.wait(deadline);
    all.paths.insert(all.paths.end(), more.paths.begin(), more.paths.end());
    all.overflow = all.overflow || more.overflow;
    all.closed = all.closed || more.closed;
  }
  return all;
}

bool has(const WatchBatch& b, const fs::path& p) { return std::find(b.paths.begin(), b.paths.end(), p) != b.paths.end(); }

TEST(DirWatcher, WatchesTheTreeAndFoldersMadeLaterButNotSkippedOnes) {
  TempDir tmp;
  const fs::path root = tmp / "r";
  fs::create_directories(root / "sub/deep");
  fs::create_directories(root / "skipme/inner");
  auto w = DirWatcher::open(root, [](const fs::path& rel) { return *rel.begin() == "skipme"; });
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)->watch_count(), 3u);  // r, sub, sub/deep

  EXPECT_TRUE((*w)->wait(Clock::now() + std::chrono::milliseconds(50)).paths.empty());  // the deadline ends a quiet wait

  write_text(root / "sub/deep/a.txt", "a");
  write_text(root / "skipme/inner/b.txt", "b");
  WatchBatch b = gather(**w);
  EXPECT_TRUE(has(b, root / "sub/deep/a.txt"));
  EXPECT_FALSE(has(b, root / "skipme/inner/b.txt"));

  fs::create_directories(root / "later/x");
  b = gather(**w);
  EXPECT_TRUE(has(b, root / "later"));
  write_text(root / "later/x/c.txt", "c");
  EXPECT_TRUE(has(gather(**w), root / "later/x/c.txt"));

  fs::rename(root / "later", root / "moved");
  gather(**w);
  write_text(root / "moved/x/d.txt", "d");
  EXPECT_TRUE(has(gather(**w), root / "moved/x/d.txt"));
}

TEST(DirWatcher, TheRootGoingAwayClosesTheWatcherAndAMissingRootIsAnError) {
  TempDir tmp;
  const fs::path root = tmp / "r";
  fs::create_directories(root / "sub");
  auto w = DirWatcher::open(root, {});
  ASSERT_TRUE(w);
  fs::remove_all(root);
  EXPECT_TRUE(gather(**w).closed);
  EXPECT_FALSE(DirWatcher::open(tmp / "missing", {}));
}

}  // namespace
}  // namespace qyx::platform
