// The watcher thread on real inotify over temporary projects.
#include <gtest/gtest.h>

#include "bridge/index_service.hpp"
#include "bridge/index_threads.hpp"
#include "client/tests/bridge/index_service_fixture.hpp"
#include "index-core/index_build.hpp"

namespace qyx::client::bridge::testing {
namespace {


// The part of a pass the cases compare; the root and the ok flag are left out.
struct Work {
  bool build;
  std::vector<std::string> paths;
  bool operator==(const Work&) const = default;
};

// GoogleTest finds this by argument lookup and prints a failed comparison as, say, "update a.py"
// instead of raw bytes.
void PrintTo(const Work& w, std::ostream* os) {
  *os << (w.build ? "build" : "update");
  for (const auto& p : w.paths) *os << " " << p;
}

// The watcher works on a thread of its own, so the helpers bracket each change: watched returns
// only when the watcher is ready, and work_for writes a sentinel file last, whose pass shows that
// everything before it has been handled. That way even "no work at all" can be tested without
// sleeping.
class IndexWatcher : public IndexServiceTest {
 protected:
  // A project with an index, watched from now on.
  fs::path watched(const std::string& rel = "proj") {
    const fs::path root = project(rel);
    write(root / "a.py", "def a():\n    pass\n");
    // An ASSERT cannot be used in a function that returns a value, so a failure here is reported
    // and the test goes on.
    EXPECT_TRUE(index::build_index(root));
    ensure_project_watcher(root.string());
    // A change made before the watches are in place would raise no event.
    EXPECT_TRUE(recorder->wait_ready(root.string()));
    return root;
  }

  // The work the watcher did for `change`: the passes up to the one a sentinel file written
  // afterwards caused, that one left out.
  std::vector<Work> work_for(const fs::path& root, const std::function<void()>& change, std::size_t expected_passes) {
    // The recorder keeps the passes of the whole test, so new ones are counted from this index.
    const std::size_t before = recorder->passes(root.string()).size();
    change();
    // The sentinel has to wait for the change's own passes. Written within the same window, it
    // could share a pass with the change, and no pass would then hold the sentinel's path alone.
    if (expected_passes > 0) recorder->wait_passes(root.string(), before + expected_passes);
    write(root / "zz_sentinel.py", "def sentinel():\n    pass\n" + std::to_string(before));
    const std::vector<std::string> sentinel{"zz_sentinel.py"};
    auto passes = recorder->wait_until(root.string(), [&](const std::vector<Pass>& all) {
      // Starting at before skips the sentinel pass of an earlier call on the same root.
      return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end(),
                         [&](const Pass& p) { return p.paths == sentinel; });
    });
    std::vector<Work> out;
    for (std::size_t i = before; i < passes.size(); ++i) {
      if (passes[i].paths == sentinel) return out;
      out.push_back(Work{passes[i].build, passes[i].paths});
    }
    ADD_FAILURE() << "the sentinel's update never came";
    return out;
  }
};

// Saved files lead to an update naming them, while a deleted file or a new folder leads to a full
// build without paths. An empty work list means the change must cause no pass.
TEST_F(IndexWatcher, ChangesAndTheWorkTheyCause) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> change;
    std::vector<Work> work;
  };
  const std::vector<Case> cases = {
      {"one file saved twice within the window",
       [](const fs::path& r) {
         write(r / "a.py", "def a():\n    return 1\n");
         write(r / "a.py", "def a():\n    return 2\n");
       },
       {{false, {"a.py"}}}},
      {"a file deleted", [](const fs::path& r) { fs::remove(r / "a.py"); }, {{true, {}}}},
      {"a folder created", [](const fs::path& r) { fs::create_directory(r / "newdir"); }, {{true, {}}}},
      {"ignored folders at any depth",
       [](const fs::path& r) {
         // The names count at the top and deeper down alike. The case after this one shows that
         // letter case matters: target is ignored, Target is watched.
         for (const char* p : {"node_modules/x.py", "target/x.py", ".git/x", "__pycache__/x.pyc", ".qyx/x",
                               "lib/node_modules/y.py", "lib/deep/target/z.py", "dist/o.js", ".venv/v.py"})
           write(r / p, "x");
       },
       {}},
      {"a folder named Target", [](const fs::path& r) { write(r / "Target/t.py", "def t():\n    pass\n"); },
       {{false, {"Target/t.py"}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = project("case" + std::to_string(n));
    // Folders the cases write into exist before the watcher starts, so only the files change.
    for (const char* d : {"node_modules", "target", ".git", "__pycache__", "lib/node_modules", "lib/deep/target", "dist",
                          ".venv", "Target"})
      fs::create_directories(root / d);
    // Names the same folder as project did above, and n moves on only here.
    const fs::path w = watched("case" + std::to_string(n++));
    ASSERT_EQ(w, root);
    EXPECT_EQ(work_for(root, [&] { c.change(root); }, c.work.size()), c.work);
  }
}

// dist and target stand above the root here; only names below the root decide what is ignored.
TEST_F(IndexWatcher, AProjectBelowAnIgnoredNameIsWatchedLikeAnyOther) {
  const fs::path root = watched("dist/target/proj");
  EXPECT_EQ(work_for(root, [&] { write(root / "b.py", "def b():\n    pass\n"); }, 1),
            (std::vector<Work>{{false, {"b.py"}}}));
}

TEST_F(IndexWatcher, AFolderCreatedLaterIsWatchedToo) {
  const fs::path root = watched();
  // Both levels appear almost at once, so inner may exist before later is watched. The second
  // change proves that inner got its watch as well.
  EXPECT_EQ(work_for(root, [&] { fs::create_directories(root / "later/inner"); }, 1), (std::vector<Work>{{true, {}}}));
  EXPECT_EQ(work_for(root, [&] { write(root / "later/inner/f.py", "def f():\n    pass\n"); }, 1),
            (std::vector<Work>{{false, {"later/inner/f.py"}}}));
}

TEST_F(IndexWatcher, AnOverflowingEventQueueMeansAFullBuild) {
  const fs::path root = watched();
  const std::size_t first = recorder->passes(root.string()).size();
  fs::create_directories(root / "gen");
  recorder->wait_passes(root.string(), first + 1);  // the folder's own build
  auto gate = std::make_shared<Gate>();
  gate->close();
  *before_work = [gate, key = root.string()](const Pass& p) {
    if (p.root == key) gate->pass_through();
  };
  const std::size_t before = recorder->passes(root.string()).size();
  write(root / "hold.py", "def hold():\n    pass\n");  // this pass waits at the gate
  // While the pass stands at the gate the events pile up in the kernel; at three a file, 7000
  // files make 21000. The gate gives way by itself after 30 seconds, so the writes must fit into
  // that time.
  ASSERT_TRUE(gate->wait_arrived());
  // Far more events than the kernel queues for one watcher (16384 by default) while it waits.
  for (int i = 0; i < 7000; ++i) write(root / "gen" / ("f" + std::to_string(i) + ".py"), "x = 1\n");
  gate->open();
  auto passes = recorder->wait_passes(root.string(), before + 2);
  *before_work = nullptr;
  ASSERT_GE(passes.size(), before + 2);
  // hold.py was taken before the flood and stays an update of its own; the lost events can only be
  // made good by the full build after it.
  EXPECT_EQ(passes[before].paths, std::vector<std::string>{"hold.py"});
  EXPECT_TRUE(passes[before + 1].build);
}

TEST_F(IndexWatcher, OneWatcherPerRootKeyWhicheverWayTheRootIsWritten) {
  const fs::path root = project();
  fs::create_symlink(root, tmp.path() / "link");
  // Earlier tests may have started watchers too, so only the difference counts.
  const std::size_t before = index_testing::watchers_started();
  query_local_symbols(root.string(), "", 5);
  query_local_symbols((tmp.path() / "link").string(), "", 5);
  query_local_symbols(fs::relative(root, fs::current_path()).string(), "", 5);
  query_local_symbols((root / "." / "").string(), "", 5);
  EXPECT_EQ(index_testing::watchers_started(), before + 1);
  EXPECT_EQ(project_root_key((tmp.path() / "link").string()), root.string());
  // Lets the background pass the queries started end before the test does.
  recorder->wait_passes(root.string(), 1);
}

}  // namespace
}  // namespace qyx::client::bridge::testing
