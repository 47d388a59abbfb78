/*
 * Runs index_watchdog_pass against a temporary home with a chat store in it, and checks the counts
 * it returns, the lines in server.log and the state of the project's index. A chat's project path
 * is what brings a project into a pass; the mount table decides whether it is skipped as a network
 * project, then the index's health and age decide whether it is rebuilt. Tests steer this through
 * environment variables, a mount table the fixture writes, the time in WatchdogPassEnv and
 * replaceable index operations. The last tests drive the loop that repeats the pass on a thread
 * held by a StopGroup.
 */
#include "services/index_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/settings.hpp"
#include "common/rt/stop_group.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_freshness.hpp"
#include "index-core/json_file_cache.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tier2/index_ops.hpp"

namespace qyx::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempHome;

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_in(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class IndexWatchdog : public ::testing::Test {
 protected:
  IndexWatchdog() {
    // Unset, so that values from the shell that runs the tests cannot change which projects are
    // skipped or stale.
    t.env.unset("QYX_INDEX_NETWORK");
    t.env.unset("QYX_INDEX_STALE_SECS");
    auto s = store::open_chat_store(base::resolve_data_dir());
    EXPECT_TRUE(s) << s.error();
    store = *s;
    project = make_project("proj");
    // Everything on one local disk unless a case says otherwise.
    env.mountinfo = t.root() / "mountinfo";
    // Called after env.mountinfo is set, because it writes to that path.
    mounts({});
  }

  fs::path make_project(const std::string& name) {
    fs::path p = t.root() / name;
    fs::create_directories(p);
    testing::write_text(p / "main.py", "def hello():\n    return 1\n");
    // canonical needs an existing path, so the folder is made first. The result has no symlinks in
    // it, and the tests look for exactly this text in the log.
    return fs::canonical(p);
  }

  // The mount table: "/" on ext4 and each (path, type) over it.
  void mounts(const std::vector<std::pair<fs::path, std::string>>& extra) {
    std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    // Each extra mount takes the next id from 40 up and names 22, the root mount, as its parent.
    int id = 40;
    for (const auto& [p, type] : extra)
      text += std::to_string(id++) + " 22 0:50 / " + p.string() + " rw,relatime shared:7 - " + type + " srv:/x rw\n";
    testing::write_text(env.mountinfo, text);
  }

  void add_chat(const std::string& project_path) {
    auto c = store::create_chat(*store, "t", project_path);
    ASSERT_TRUE(c) << c.error().message;
  }

  WatchdogCounts pass() {
    auto r = index_watchdog_pass(*store, env);
    EXPECT_TRUE(r) << r.error();
    // A failed pass is reported above and then gives zero counts, so the calling test can go on
    // without reading a value that is not there.
    return r.value_or(WatchdogCounts{});
  }

  // The log grows over a whole test: counts of a line cover every pass so far. A missing file
  // reads as empty, so "nothing was written" can be checked as well.
  std::string log() {
    std::error_code ec;
    fs::path p = base::server_logs_dir() / "server.log";
    return fs::exists(p, ec) ? testing::read_text(p) : std::string();
  }

  std::string indexed_at() {
    json h = tier2::index_ops().check_index_health(project.string());
    return h.value("indexed_at", std::string());
  }

  // t comes first because the store and the project live in its folder; members are destroyed in
  // reverse, so it outlasts them.
  TempHome t;
  store::ChatStorePtr store;
  fs::path project;
  WatchdogPassEnv env;
};

TEST_F(IndexWatchdog, BuildsAMissingIndexOnceAndLeavesAFreshOneAlone) {
  add_chat(project.string());
  WatchdogCounts n = pass();
  EXPECT_EQ(n.checked, 1u);
  EXPECT_EQ(n.rebuilt, 1u);
  EXPECT_TRUE(fs::exists(project / ".qyx"));
  std::string text = log();
  EXPECT_EQ(count_in(text, "index watchdog: rebuilt " + project.string() + " files=1 chunks="), 1u) << text;
  EXPECT_EQ(count_in(text, "index watchdog: checked=1 rebuilt=1 errors=0 network_skipped=0"), 1u) << text;

  // A second chat on the same project, written with blanks around it: one check, no build.
  add_chat("  " + project.string() + "\t");
  n = pass();
  EXPECT_EQ(n.checked, 1u);
  EXPECT_EQ(n.rebuilt, 0u);
  // The first pass logged rebuilt=1, so this line can only come from the second one.
  EXPECT_EQ(count_in(log(), "index watchdog: checked=1 rebuilt=0 errors=0 network_skipped=0"), 1u);
}

TEST_F(IndexWatchdog, RebuildsOnlyAnIndexOlderThanTheStaleLimit) {
  add_chat(project.string());
  pass();
  t.env.set("QYX_INDEX_STALE_SECS", "30");  // counts as 60
  // The limit is strict: at 60 s the index is still fresh, at 61 s it is rebuilt. A clock an hour
  // behind the stamp makes nothing stale.
  struct Case {
    std::chrono::seconds after;
    bool rebuilt;
  } cases[] = {{61s, true}, {60s, false}, {-3600s, false}, {59s, false}};
  for (const auto& c : cases) {
    // Read anew in each round, since the rebuild at 61 s writes a new stamp and the next age is
    // measured from that one.
    auto at = core::parse_rfc3339(indexed_at());
    ASSERT_TRUE(at) << indexed_at();
    // The nanoseconds are taken over unchanged, so the age is a whole number of seconds and the 60
    // s case lies exactly on the limit.
    env.now = core::UtcTime{at->seconds + c.after.count(), at->nanos};
    EXPECT_EQ(pass().rebuilt, c.rebuilt ? 1u : 0u) << c.after.count();
  }
}

// With no query and no watcher, a pass takes in an edit made in place (no folder's time
// changes) through the refresh's sweep, and rebuilds nothing.
TEST_F(IndexWatchdog, APassTakesInAnEditInPlaceWithoutARebuild) {
  add_chat(project.string());
  EXPECT_EQ(pass().rebuilt, 1u);
  // The folder's time an hour old when a build lists it, so the folder record holds it exactly.
  fs::last_write_time(project, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(index::build_index(project));
  testing::write_text(project / "main.py", "def hello_again():\n    return 22\n");
  index::testing::advance_freshness_clock(45s);  // older than the fresh time, younger than the stale limit
  const WatchdogCounts n = pass();
  // The clock is moved back before the checks, so that neither the rest of this test nor a later
  // one runs 45 s ahead.
  index::testing::advance_freshness_clock(-45s);
  EXPECT_EQ(n.rebuilt, 0u);
  // The update's entry, laid over aoci.json by its layer shard.
  const auto doc = index::load_aoci_json(project);
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_EQ((*doc)["files"]["main.py"]["symbols"], json::array({"hello_again"})) << (*doc)["files"]["main.py"].dump();
}

TEST_F(IndexWatchdog, AnUnhealthyReportOrAFailedBuildAsTheIndexOpsGiveThem) {
  add_chat(project.string());
  pass();
  // Only a boolean true counts as healthy, so "true" and 1 lead to a rebuild, as do an unreadable
  // time and a missing one. A failed build adds to errors and not to rebuilt.
  struct Case {
    json health;
    std::optional<std::string> build_error;
    std::uint64_t rebuilt, errors;
    std::string line;
  } cases[] = {
      {{{"ok", "true"}, {"indexed_at", core::now_rfc3339()}}, {}, 1, 0, "rebuilt"},
      {{{"ok", 1}, {"indexed_at", core::now_rfc3339()}}, {}, 1, 0, "rebuilt"},
      {{{"ok", true}, {"indexed_at", "yesterday"}}, {}, 1, 0, "rebuilt"},
      {{{"ok", true}}, {}, 1, 0, "rebuilt"},
      {{{"ok", false}}, "disk full", 0, 1, "[WARN] index watchdog: build failed " + project.string() + ": disk full"},
      {{{"ok", true}, {"indexed_at", core::now_rfc3339()}}, {}, 0, 0, "checked=1 rebuilt=0"},
  };
  for (const auto& c : cases) {
    tier2::IndexOps ops;
    ops.check_index_health = [&](const std::string&) { return c.health; };
    if (c.build_error)
      ops.build_index = [&](const std::string&, bool) -> tier2::IndexReply { return std::unexpected(*c.build_error); };
    auto before = tier2::install_index_ops(ops);
    WatchdogCounts n = pass();
    // The earlier operations go back before the checks: the lambdas refer to this round's case and
    // must not stay installed beyond it.
    tier2::install_index_ops(before);
    EXPECT_EQ(n.rebuilt, c.rebuilt) << c.health.dump();
    EXPECT_EQ(n.errors, c.errors) << c.health.dump();
    EXPECT_NE(log().find(c.line), std::string::npos) << c.health.dump();
  }
  EXPECT_NE(log().find("checked=1 rebuilt=0 errors=1 network_skipped=0"), std::string::npos);
}

TEST_F(IndexWatchdog, ChatsWithoutAnExistingFolderWriteNothing) {
  testing::write_text(t.root() / "a-file", "x");
  fs::create_directory_symlink(project, t.root() / "link");
  // An empty path, a missing one, a plain file and a symlink. The link leads to a real project,
  // yet it is passed over and its target gets no index.
  for (const fs::path& p : {fs::path(), t.root() / "missing", t.root() / "a-file", t.root() / "link"})
    add_chat(p.string());
  WatchdogCounts n = pass();
  EXPECT_EQ(n.checked + n.network_skipped, 0u);
  EXPECT_EQ(log().find("index watchdog"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(project / ".qyx"));
}

TEST_F(IndexWatchdog, ARaisedStopEndsThePassBeforeTheNextProject) {
  add_chat(make_project("second").string());
  add_chat(project.string());
  std::stop_source stop;
  stop.request_stop();
  // Called directly because pass() hands over no stop token. A stopped pass is a success with zero
  // counts, and it leaves out the closing summary line too.
  auto r = index_watchdog_pass(*store, env, stop.get_token());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->checked, 0u);
  EXPECT_EQ(log().find("index watchdog"), std::string::npos) << log();
}

TEST_F(IndexWatchdog, SkipsProjectsOnNetworkMountsUnlessAllowed) {
  add_chat(project.string());
  for (const char* type : {"nfs", "cifs", "fuse.sshfs"}) {
    // The mount lies over the project's parent folder, so the project takes its type and not the
    // ext4 of "/".
    mounts({{project.parent_path(), type}});
    WatchdogCounts n = pass();
    EXPECT_EQ(n.network_skipped, 1u) << type;
    EXPECT_EQ(n.checked, 0u) << type;
  }
  std::string text = log();
  EXPECT_EQ(count_in(text, "index watchdog: skipped network project " + project.string()), 3u) << text;
  EXPECT_EQ(count_in(text, "index watchdog: checked=0 rebuilt=0 errors=0 network_skipped=1"), 3u) << text;
  EXPECT_FALSE(fs::exists(project / ".qyx"));

  // Only "1" of these two values lets network projects in. The table still holds the loop's last
  // mount, fuse.sshfs.
  t.env.set("QYX_INDEX_NETWORK", "true");
  EXPECT_EQ(pass().network_skipped, 1u);
  t.env.set("QYX_INDEX_NETWORK", "1");
  WatchdogCounts n = pass();
  EXPECT_EQ(n.checked, 1u);
  EXPECT_EQ(n.rebuilt, 1u);
}

TEST(IndexWatchdogSettings, NumbersAreReadUntrimmedAndClamped) {
  TempHome t;
  // A number outside the range is moved to its edge: "10" gives an interval of 30 and a stale
  // limit of 60, and "100000" is cut to 86400 for the interval alone. Text that is no unsigned
  // 64-bit number, such as " 60", "-1" or 2^64, gives the defaults 300 and 21600.
  struct Case {
    const char* value;
    std::uint64_t interval, stale;
  } cases[] = {
      {nullptr, 300, 21600}, {"10", 30, 60},     {"100000", 86400, 100000}, {"+60", 60, 60}, {" 60", 300, 21600},
      {"-1", 300, 21600},    {"", 300, 21600},   {"0", 30, 60},             {"30", 30, 60},  {"18446744073709551616", 300, 21600},
  };
  for (const auto& c : cases) {
    if (c.value) {
      t.env.set("QYX_INDEX_WATCHDOG_SECS", c.value);
      t.env.set("QYX_INDEX_STALE_SECS", c.value);
    } else {
      t.env.unset("QYX_INDEX_WATCHDOG_SECS");
      t.env.unset("QYX_INDEX_STALE_SECS");
    }
    const std::string v = c.value ? c.value : "unset";
    EXPECT_EQ(index_watchdog_interval().count(), static_cast<std::int64_t>(c.interval)) << v;
    EXPECT_EQ(index_stale_secs(), c.stale) << v;
  }
  // The largest 64-bit value is still read as a number; one more, in the table above, is not.
  t.env.set("QYX_INDEX_WATCHDOG_SECS", "18446744073709551615");
  EXPECT_EQ(env_u64_or("QYX_INDEX_WATCHDOG_SECS", 7), 18446744073709551615u);
}

TEST_F(IndexWatchdog, TheLoopPassesAfterItsDelayAndEndsWithItsOwner) {
  add_chat(project.string());
  rt::StopGroup owner;
  spawn_index_watchdog(store, owner, WatchdogTiming{.first_delay = 0ms, .interval = 1h, .env = env});
  // The deadline is there so that a loop that never passes fails the test and does not hang it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log().find("index watchdog: checked=1") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(log().find("index watchdog: checked=1 rebuilt=1"), std::string::npos) << log();
  // In its hour-long pause now: a stop ends it at once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(owner.stop());
  // The interval is an hour, so ending this soon shows that the stop wakes the pause and does not
  // wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(owner.running(), 0u);
}

TEST(IndexWatchdogLoop, AStopInTheFirstDelayRunsNoPass) {
  TempHome t;
  auto s = store::open_chat_store(base::resolve_data_dir());
  ASSERT_TRUE(s) << s.error();
  rt::StopGroup owner;
  spawn_index_watchdog(*s, owner);  // the real 45 s delay
  // The thread is counted as soon as the spawn returns, so the stop below meets a loop that exists
  // and is still in its delay.
  EXPECT_EQ(owner.running(), 1u);
  EXPECT_TRUE(owner.stop());
  EXPECT_EQ(owner.running(), 0u);
}

}  // namespace
}  // namespace qyx::services
