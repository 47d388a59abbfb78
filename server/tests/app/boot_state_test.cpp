/*
 * Exercises the check that runs at each server start while an update is pending, and the archiving
 * of old store files. A test writes update-state.json and the executables, calls
 * run_boot_state_check, and then reads back the state, the file contents and the log. The check
 * clears a pending version older than the running 0.3.60, counts a start otherwise, and swaps the
 * ".old" executables back at the second counted start. The returned record is what the later
 * confirmation compares, so it is absent after a cleanup or a rollback.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/boot_state.hpp"
#include "base/settings.hpp"
#include "common/core/json_read.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "update/update_state.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::ScopedEnvs;
using qyx::testing::TempDir;
using qyx::testing::write_text;

namespace {

// Each executable is a small text file, so its content tells which build now lies under a name.
struct BootFixture : ::testing::Test {
  TempDir t;
  ScopedEnvs env;
  std::filesystem::path bin = t / "bin";
  std::filesystem::path exe = bin / "qyx-server";
  void SetUp() override {
    env.set("QYX_HOME", (t / "home").string());
    write_text(exe, "new-server");
  }
  void state(const json& s) { write_text(t / "home/update-state.json", s.dump()); }
  // The result of the parse is used unchecked, so the file must exist and hold valid JSON when
  // this is called.
  json state() { return *core::parse_json(read_text(t / "home/update-state.json")); }
  std::string log() { return read_text(t / "home/data/logs/server.log"); }
};

}  // namespace

TEST_F(BootFixture, StalePendingIsClearedAndOldFilesRemoved) {
  // A count of 7 with an ".old" server present would lead to a rollback, but the version is
  // compared first. 0.3.59 is older than 0.3.60, so the record is cleared and the old files are
  // removed, not swapped back.
  state({{"pending_version", "0.3.59"}, {"boot_attempts", 7}, {"keep", "me"}});
  write_text(bin / "qyx-server.old", "x");
  write_text(bin / "qyx-client.old", "x");
  EXPECT_FALSE(app::run_boot_state_check(exe));  // nothing left to confirm
  auto s = state();
  EXPECT_EQ(s["pending_version"], "");
  EXPECT_EQ(s["boot_attempts"], 0);
  EXPECT_EQ(s["stale_pending_cleared"], "0.3.59");
  EXPECT_EQ(s["keep"], "me");
  EXPECT_FALSE(std::filesystem::exists(bin / "qyx-server.old"));
  EXPECT_FALSE(std::filesystem::exists(bin / "qyx-client.old"));
  EXPECT_NE(log().find("[WARN] update state: stale pending 0.3.59 cleared; current 0.3.60 is newer"), std::string::npos);
  // Pretty, sorted keys.
  EXPECT_EQ(read_text(t / "home/update-state.json").substr(0, 24), "{\n  \"boot_attempts\": 0,\n");
}

TEST_F(BootFixture, AttemptsCountUpThenRollBack) {
  // The pending version equals the running one, which is not stale; only an older one is cleared.
  state({{"pending_version", "0.3.60"}, {"boot_attempts", 0}, {"applied_at", 1700000000}});
  // The counted record, as the confirmation of this start will look for it.
  const auto counted = app::run_boot_state_check(exe);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->pending_version, "0.3.60");
  EXPECT_EQ(counted->boot_attempts, 1);
  EXPECT_EQ(counted->applied_at, 1700000000);
  EXPECT_TRUE(app::still_counted(state(), *counted));
  EXPECT_EQ(state()["boot_attempts"], 1);
  EXPECT_FALSE(state().contains("rolled_back_from"));

  app::run_boot_state_check(exe);  // count 2 but no old executable: only the count
  EXPECT_EQ(state()["boot_attempts"], 2);
  EXPECT_EQ(read_text(exe), "new-server");

  // Starting from 1, the next check reaches 2, and this time there is an old server to go back to.
  // The failed build is kept under ".broken", and the client is swapped together with the server.
  state({{"pending_version", "0.3.60"}, {"boot_attempts", 1}});
  write_text(bin / "qyx-server.old", "old-server");
  write_text(bin / "qyx-client", "new-client");
  write_text(bin / "qyx-client.old", "old-client");
  EXPECT_FALSE(app::run_boot_state_check(exe));  // rolled back: this process confirms nothing
  EXPECT_EQ(read_text(exe), "old-server");
  EXPECT_EQ(read_text(bin / "qyx-server.broken"), "new-server");
  EXPECT_EQ(read_text(bin / "qyx-client"), "old-client");
  EXPECT_EQ(read_text(bin / "qyx-client.broken"), "new-client");
  auto s = state();
  EXPECT_EQ(s["pending_version"], "");
  EXPECT_EQ(s["boot_attempts"], 0);
  EXPECT_EQ(s["rolled_back_from"], "0.3.60");
  EXPECT_NE(log().find("[WARN] обновление 0.3.60 откачено: 2 неудачных запуска"), std::string::npos);
}

TEST_F(BootFixture, FailedRollbackIsReportedAndKeepsTheCount) {
  state({{"pending_version", "0.4.0"}, {"boot_attempts", "junk"}});
  app::run_boot_state_check(exe);
  EXPECT_EQ(state()["boot_attempts"], 1);  // a non-number counts as 0
  write_text(bin / "qyx-server.old", "old-server");
  // With the executable gone, the first rename of the swap fails even though the count reaches 2
  // and an old server exists. The count is still saved and the version stays pending.
  std::filesystem::remove(exe);  // the running program's name cannot be renamed
  app::run_boot_state_check(exe);
  EXPECT_EQ(state()["boot_attempts"], 2);
  EXPECT_EQ(state()["pending_version"], "0.4.0");
  EXPECT_NE(log().find("[WARN] откат обновления не удался: нужен ручной разбор"), std::string::npos);
}

TEST_F(BootFixture, FailedSecondRenameRestoresTheExecutable) {
  write_text(bin / "qyx-server.old", "old-server");
  int calls = 0;
  // Fails just the second of the swap's renames. The first moves the executable to ".broken", the
  // second would move ".old" into its place, and a third brings the executable back. Without that
  // third one no server would be left under the name.
  auto flaky = [&](const std::filesystem::path& a, const std::filesystem::path& b) {
    return ++calls == 2 ? false : app::rename_ok(a, b);
  };
  EXPECT_FALSE(app::swap_back(exe, bin / "qyx-server.old", bin / "qyx-server.broken", flaky));
  EXPECT_EQ(read_text(exe), "new-server");
  EXPECT_EQ(read_text(bin / "qyx-server.old"), "old-server");
  EXPECT_FALSE(std::filesystem::exists(bin / "qyx-server.broken"));
}

TEST_F(BootFixture, NothingPendingChangesNothing) {
  // The count of 5 is above the rollback limit but belongs to no pending version, so it is neither
  // raised nor reset.
  state({{"pending_version", ""}, {"boot_attempts", 5}});
  EXPECT_FALSE(app::run_boot_state_check(exe));
  EXPECT_EQ(state()["boot_attempts"], 5);
  // Valid JSON that isn't an object is left exactly as it was.
  write_text(t / "home/update-state.json", "[1,2]");
  app::run_boot_state_check(exe);
  EXPECT_EQ(read_text(t / "home/update-state.json"), "[1,2]");
}

TEST(LegacyArchive, MovesFilesNotFolders) {
  TempDir t;
  ScopedEnvs env;
  env.set("QYX_HOME", (t / "home").string());
  write_text(t / "d/specs.json", "{}");
  write_text(t / "d/handoffs.json", "{}");
  // A folder under a store's name, which must stay where it is while the files around it are
  // moved.
  std::filesystem::create_directories(t / "d/nexus.json");
  app::archive_legacy_stores(t / "d");
  EXPECT_FALSE(std::filesystem::exists(t / "d/specs.json"));
  EXPECT_TRUE(std::filesystem::is_directory(t / "d/nexus.json"));
  int moved = 0;
  // The order of a directory listing is not fixed, so each entry is accepted under either name and
  // the entries are counted.
  for (auto& e : std::filesystem::directory_iterator(t / "d/legacy")) {
    auto name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("specs.") || name.starts_with("handoffs.")) << name;
    // The stamp has 15 characters, and its dot and ".json" add 6: 5 + 6 + 15 = 26 for "specs" and
    // 8 + 6 + 15 = 29 for "handoffs".
    EXPECT_EQ(name.size(), name.starts_with("specs.") ? 26u : 29u) << name;  // stem.YYYYmmdd-HHMMSS.json
    ++moved;
  }
  EXPECT_EQ(moved, 2);
  EXPECT_NE(read_text(t / "home/data/logs/server.log").find("[INFO] legacy store archived: "), std::string::npos);
}
