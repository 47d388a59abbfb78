// Atomic replacement under stress: concurrent writers in threads and processes, writers killed
// mid-write, names in the way, renames that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/core/fs.hpp"
#include "tests/fixtures/temp_dir.hpp"

extern char** environ;

using namespace qyx;
using namespace std::chrono_literals;
using qyx::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// One version of the file: "tag:n:len:" + len copies of one letter + ":end". A reader can tell
// a whole version from a torn or mixed one.
std::string version(const std::string& tag, int n) {
  const std::size_t len = static_cast<std::size_t>(n) * 7919 % 200'000;
  return tag + ":" + std::to_string(n) + ":" + std::to_string(len) + ":" +
         std::string(len, static_cast<char>('a' + n % 26)) + ":end";
}

bool is_whole_version(const std::string& s) {
  auto c1 = s.find(':');
  auto c2 = s.find(':', c1 + 1);
  auto c3 = s.find(':', c2 + 1);
  if (c1 == std::string::npos || c2 == std::string::npos || c3 == std::string::npos) return false;
  int n = std::atoi(s.substr(c1 + 1, c2 - c1 - 1).c_str());
  return s == version(s.substr(0, c1), n);
}

// Entries of the folder other than the ones named.
std::vector<std::string> others_in(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

// This test program again, running only the writer below: writes `count` versions (0: until
// killed) and exits 0 when every write succeeded.
pid_t spawn_writer(const fs::path& target, const std::string& tag, int count) {
  std::vector<std::string> env_store = {"QYX_T_WRITER_FILE=" + target.string(), "QYX_T_WRITER_TAG=" + tag,
                                        "QYX_T_WRITER_COUNT=" + std::to_string(count)};
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FsAtomicWriter.DISABLED_Loop";
  std::string also = "--gtest_also_run_disabled_tests";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter.data(), also.data(), quiet.data(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// The child side of spawn_writer; skipped when not started by it.
TEST(FsAtomicWriter, DISABLED_Loop) {
  const char* file = std::getenv("QYX_T_WRITER_FILE");
  if (!file) GTEST_SKIP();
  const std::string tag = std::getenv("QYX_T_WRITER_TAG");
  const int count = std::atoi(std::getenv("QYX_T_WRITER_COUNT"));
  // A tag starting "cache" writes as a cache writer does, without the disk syncs.
  const bool cache = tag.starts_with("cache");
  for (int i = 0; count == 0 || i < count; ++i) {
    auto r = cache ? core::write_cache_atomic(file, version(tag, i)) : core::write_atomic(file, version(tag, i));
    if (!r) {
      std::fprintf(stderr, "writer %s: %s\n", tag.c_str(), r.error().c_str());
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

TEST(FsAtomic, ThreadsAndProcessesWritingOneFileNeverTearOrFailIt) {
  TempDir t;
  const fs::path target = t / "state.json";
  ASSERT_TRUE(core::write_atomic(target, version("init", 0)));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0}, missing{0};
  std::jthread reader([&] {
    while (!done) {
      auto s = core::read_file(target);
      ++reads;
      if (!s) ++missing;
      else if (!is_whole_version(*s)) ++torn;
    }
  });
  pid_t p1 = spawn_writer(target, "p1", 500), p2 = spawn_writer(target, "p2", 500);
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex mu;
  auto thread_writer = [&](const std::string& tag) {
    for (int i = 0; i < 500; ++i) {
      auto r = core::write_atomic(target, version(tag, i));
      if (!r && failures++ == 0) {
        std::lock_guard lk(mu);
        first_failure = r.error();
      }
    }
  };
  {
    std::jthread t1(thread_writer, "t1"), t2(thread_writer, "t2");
  }
  EXPECT_EQ(wait_exit(p1), 0);
  EXPECT_EQ(wait_exit(p2), 0);
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0) << first_failure;
  EXPECT_EQ(missing, 0) << "of " << reads << " reads";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 10);
  EXPECT_TRUE(is_whole_version(*core::read_file(target)));
  EXPECT_EQ(others_in(t.path(), {"state.json"}), std::vector<std::string>{});
}

TEST(FsAtomic, ANameInTheWayOfTheOldFixedTemporaryNameChangesNothing) {
  TempDir t;
  ASSERT_TRUE(core::write_atomic(t / "a.json", "old"));
  ASSERT_TRUE(core::write_atomic(t / "b.json", "old"));
  fs::create_directory(t / "a.json.tmp");
  qyx::testing::write_text(t / "a.json.tmp/inner", "x");
  qyx::testing::write_text(t / "b.json.tmp", "stale half-written");
  for (const char* name : {"a.json", "b.json"}) {
    auto r = core::write_atomic(t / name, "new");
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(*core::read_file(t / name), "new");
  }
  EXPECT_EQ(*core::read_file(t / "b.json.tmp"), "stale half-written");  // not ours: left alone
}

// The same for a cache's writer, which leaves out the disk syncs: a kill still finds one whole
// version.
TEST(FsAtomic, AWriterKilledAtAnyMomentLeavesOneWholeVersion) {
  TempDir t;
  const fs::path target = t / "chat.json";
  ASSERT_TRUE(core::write_atomic(target, version("init", 0)));
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> pause_us(0, 30'000);
  for (int round = 0; round < 50; ++round) {
    pid_t pid = spawn_writer(target, (round % 2 ? "cache" : "k") + std::to_string(round), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(5'000 + pause_us(rng)));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
    auto s = core::read_file(target);
    ASSERT_TRUE(s) << "round " << round;
    ASSERT_TRUE(is_whole_version(*s)) << "round " << round << ": " << s->substr(0, 40);
    ASSERT_TRUE(core::write_atomic(target, version("parent", round)));
    ASSERT_EQ(others_in(t.path(), {"chat.json"}), std::vector<std::string>{}) << "round " << round;
  }
}

TEST(FsAtomic, AFailedReplaceKeepsTheOldFileAndNamesIt) {
  TempDir t;
  // Nothing can rename a file over a folder that holds something.
  const fs::path folder = t / "taken";
  fs::create_directories(folder / "inside");
  auto r = core::write_atomic(folder, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(folder.string()), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_EQ(others_in(t.path(), {"taken"}), std::vector<std::string>{});

  // A folder this user may not write to (root may write anywhere, so only for others).
  if (::geteuid() != 0) {
    const fs::path dir = t / "ro";
    ASSERT_TRUE(core::write_atomic(dir / "s.json", "saved"));
    ::chmod(dir.c_str(), 0500);
    auto ro = core::write_atomic(dir / "s.json", "new");
    ::chmod(dir.c_str(), 0700);
    ASSERT_FALSE(ro);
    EXPECT_NE(ro.error().find((dir / "s.json").string()), std::string::npos) << ro.error();
    EXPECT_EQ(*core::read_file(dir / "s.json"), "saved");
    EXPECT_EQ(others_in(dir, {"s.json"}), std::vector<std::string>{});
  }
}

namespace {
std::vector<std::string> hook_calls;
std::string seen_at_pre;
fs::path hook_target;
void note_pre() {
  hook_calls.push_back("pre");
  seen_at_pre = core::read_file(hook_target).value_or("<none>");
}
void note_post() { hook_calls.push_back("post"); }
}  // namespace

// The calls around the rename: before it the old file is still in place, after it (also a
// failed one) the post call comes; a throw before the rename keeps the old file.
TEST(FsAtomic, HooksRunAroundTheRenameAndAThrowKeepsTheOldFile) {
  TempDir tmp;
  hook_target = tmp.path() / "f.json";
  ASSERT_TRUE(core::write_atomic(hook_target, "old"));
  const core::AtomicWriteHooks hooks{.before_rename = note_pre, .after_rename = note_post};
  ASSERT_TRUE(core::write_atomic(hook_target, "new", 0600, hooks));
  EXPECT_EQ(hook_calls, (std::vector<std::string>{"pre", "post"}));
  EXPECT_EQ(seen_at_pre, "old");
  EXPECT_EQ(*core::read_file(hook_target), "new");

  // A folder in the target's place makes the rename fail: the post call still comes.
  hook_calls.clear();
  fs::create_directories(tmp.path() / "d.json" / "x");
  hook_target = tmp.path() / "d.json";
  EXPECT_FALSE(core::write_atomic(hook_target, "data", 0600, hooks));
  EXPECT_EQ(hook_calls, (std::vector<std::string>{"pre", "post"}));

  hook_target = tmp.path() / "f.json";
  const core::AtomicWriteHooks throwing{.before_rename = [] { throw std::runtime_error("stop"); }};
  EXPECT_THROW((void)core::write_atomic(hook_target, "newer", 0600, throwing), std::runtime_error);
  EXPECT_EQ(*core::read_file(hook_target), "new");
}

// A batch replaces nothing before its commit, all its files at the commit, and on a rename that
// fails keeps the earlier files new and the later ones old, naming the one that failed.
TEST(FsAtomicBatch, CommitReplacesAllAndAFailedRenameStopsInOrder) {
  TempDir t;
  for (const char* name : {"a.json", "c.json"}) ASSERT_TRUE(core::write_atomic(t / name, "old"));
  {
    core::AtomicBatch dropped(t.path());
    ASSERT_TRUE(dropped.add("a.json", "never"));
  }
  EXPECT_EQ(*core::read_file(t / "a.json"), "old");
  EXPECT_EQ(others_in(t.path(), {"a.json", "c.json"}), std::vector<std::string>{});

  core::AtomicBatch batch(t.path(), 0644);
  ASSERT_TRUE(batch.add("a.json", "new a"));
  ASSERT_TRUE(batch.add("b.json", "new b"));
  EXPECT_EQ(*core::read_file(t / "a.json"), "old");
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(*core::read_file(t / "a.json"), "new a");
  EXPECT_EQ(*core::read_file(t / "b.json"), "new b");
  struct stat st {};
  ASSERT_EQ(::stat((t / "b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  fs::create_directories(t / "b2.json" / "x");
  core::AtomicBatch failing(t.path());
  ASSERT_TRUE(failing.add("a.json", "newer a"));
  ASSERT_TRUE(failing.add("b2.json", "in a folder's way"));
  ASSERT_TRUE(failing.add("c.json", "newer c"));
  auto r = failing.commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(failing.failed(), t / "b2.json");
  EXPECT_NE(r.error().find((t / "b2.json").string()), std::string::npos) << r.error();
  EXPECT_EQ(*core::read_file(t / "a.json"), "newer a");
  EXPECT_EQ(*core::read_file(t / "c.json"), "old");
  EXPECT_FALSE(failing.add("../x", "y"));
}

// Pieces beyond one gathered write's limit, empty ones among them and a large one: the file holds
// them all in order.
TEST(FsAtomic, PiecesAreWrittenWholeInTheirOrder) {
  TempDir dir;
  std::vector<std::string> owned;
  for (int i = 0; i < 3000; ++i) owned.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
  owned.push_back(std::string(3'000'000, 'z'));
  owned.push_back("end");
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  std::string expected;
  for (const auto& p : owned) expected += p;
  const fs::path file = dir.path() / "pieces.txt";
  ASSERT_TRUE(core::write_atomic(file, pieces, 0600, {}));
  EXPECT_EQ(core::read_file(file), expected);
}
