/*
 * Runs the server's background work against a temporary home: confirming an applied update,
 * checking for new ones, warming up the embedder and refreshing prices. The update tests share one
 * path: update-state.json is written, run_boot_state_check counts the start and returns the record
 * it counted, and the confirmation later compares that record with the file. A successful
 * confirmation clears the pending version and removes the ".old" executables, so the order of
 * count, client start and confirmation decides each outcome. UpdateTaskHooks replaces the wait,
 * the check and the executable's path, which lets the task's loop run without real delays. Results
 * are read back from the state file, the executables and server.log.
 */
#include "app/background_tasks.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/boot_state.hpp"
#include "app/startup_tasks.hpp"
#include "common/core/client_boot.hpp"
#include "common/core/json_read.hpp"
#include "common/rt/stop_group.hpp"
#include "embed/embed_client.hpp"
#include "llm/pricing.hpp"
#include "store/chat_store.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "update/update_apply.hpp"
#include "update/update_state.hpp"

using namespace qyx;
using namespace std::chrono;
using nlohmann::json;
using qyx::testing::FakeLlm;
using qyx::testing::read_text;
using qyx::testing::TempHome;
using qyx::testing::write_text;
namespace fs = std::filesystem;

namespace {

// The state file lies in the home that update::read_update_state() reads, so a test can write it
// as text and read it back through the program. The executables live in a separate folder beside
// that home.
struct TaskFixture : ::testing::Test {
  TempHome t;
  fs::path state_file = t / "h/update-state.json";
  fs::path app = t / "app";
  fs::path exe = app / "qyx-server";

  // Both variables are unset so that values from the calling shell can't change the interval or
  // add a second log copy.
  void SetUp() override {
    t.env.unset("QYX_DIAG_LOG");
    t.env.unset("QYX_UPDATE_INTERVAL_SECS");
    fs::create_directories(app);
    // Each file holds its own name as text, so a later swap or replacement shows in the content
    // and not just in the file's existence.
    for (const char* f : {"qyx-server", "qyx-server.old", "qyx-client", "qyx-client.old"}) write_text(app / f, f);
  }
  std::string log() const { return read_text(t / "h/data/logs/server.log"); }
  // The messages of the log, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::string text = log();
    std::size_t pos = 0, nl;
    // Takes complete lines only; text after the last newline is dropped.
    while ((nl = text.find('\n', pos)) != std::string::npos) {
      std::string line = text.substr(pos, nl - pos);
      // The stamp has no space in it, so the first space ends it. In a line without a space, find
      // gives npos, npos + 1 wraps to 0, and the line is kept whole.
      out.push_back(line.substr(line.find(' ') + 1));
      pos = nl + 1;
    }
    return out;
  }
};

}  // namespace

// The two ends of the range are treated differently. A value below 10 falls back to the default of
// 600, so "9" gives 600 and not 10, while a value above 946080000 is cut to that maximum. The
// largest 64-bit number still parses and is cut; one more no longer parses and gives the default.
// A leading plus sign is accepted, but blanks around the digits are not.
TEST_F(TaskFixture, UpdateIntervalFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t secs;
  } cases[] = {
      {nullptr, 600},
      {"9", 600},
      {"0", 600},
      {"-5", 600},
      {"1.5", 600},
      {"abc", 600},
      {"", 600},
      {" 30", 600},
      {"30 ", 600},
      {"+", 600},
      {"++30", 600},
      {"18446744073709551616", 600},  // beyond 64 bits
      {"10", 10},
      {"+30", 30},
      {"946080000", 946080000},
      {"946080001", 946080000},
      {"18446744073709551615", 946080000},
  };
  for (const auto& c : cases) {
    // Unset and set to an odd text are separate cases, so a null value must remove the variable
    // left by the previous round.
    if (c.value)
      t.env.set("QYX_UPDATE_INTERVAL_SECS", c.value);
    else
      t.env.unset("QYX_UPDATE_INTERVAL_SECS");
    EXPECT_EQ(app::update_interval_secs(), c.secs) << (c.value ? c.value : "(unset)");
  }
}

// The unit is the largest one in which the value is at least 1, and seconds are the top unit, so
// 61 s stays "61s". The fraction keeps its full precision without trailing zeros: 2'000'010 ns is
// 2 ms and 10 ns, hence "2.00001ms", and 999 ns stays below the microsecond.
TEST(FormatDuration, RustNotation) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(1'203'400'000), "1.2034s"},
      {nanoseconds(850'500'000), "850.5ms"},
      {nanoseconds(12'500), "12.5\u00b5s"},
      {nanoseconds(1'000), "1\u00b5s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(0), "0ns"},
      {seconds(61), "61s"},
      {milliseconds(1), "1ms"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {nanoseconds(2'000'010), "2.00001ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::format_duration(c.d), c.text) << c.d.count();
}

// The running build is 0.3.60, so a pending 0.3.61 is newer and is counted instead of being
// cleared as stale.
TEST_F(TaskFixture, PendingUpdateIsConfirmedAndLeftoversRemoved) {
  write_text(state_file, R"({"pending_version":"0.3.61","boot_attempts":0,"channel":"beta","rolled_back_from":"0.3.59"})");
  const auto counted = app::run_boot_state_check(exe);
  ASSERT_TRUE(counted);
  // The confirmation needs a noted client start for this record; without this call it would return
  // false and keep the ".old" pair.
  core::note_client_started(state_file);
  EXPECT_TRUE(app::confirm_pending_update(exe, counted));
  // The whole object is compared, so this also shows that client_boot is gone and that unrelated
  // keys survive. The count went from 0 to 1 at the start and back to 0 here. The confirmed
  // version is that of the running build, 0.3.60, not the text of the pending record.
  EXPECT_EQ(update::read_update_state(), (json{{"pending_version", ""},
                                               {"boot_attempts", 0},
                                               {"confirmed_version", "0.3.60"},
                                               {"channel", "beta"},
                                               {"rolled_back_from", "0.3.59"}}));
  EXPECT_FALSE(fs::exists(app / "qyx-server.old"));
  EXPECT_FALSE(fs::exists(app / "qyx-client.old"));
  EXPECT_TRUE(fs::exists(app / "qyx-server"));
  EXPECT_TRUE(fs::exists(app / "qyx-client"));
  // Confirmed once: the same record is gone from the file.
  EXPECT_FALSE(app::confirm_pending_update(exe, counted));

  // Without the executable's path the state is still confirmed; missing leftovers are no error.
  write_text(state_file, R"({"pending_version":"0.3.62","boot_attempts":0,"applied_at":1700000000})");
  // No client start is noted for this record, and with no executable path the confirmation still
  // goes through.
  const auto second = app::run_boot_state_check(std::nullopt);
  EXPECT_TRUE(app::confirm_pending_update(std::nullopt, second));
  EXPECT_EQ(update::read_update_state()["confirmed_version"], "0.3.60");
  // This record has neither a count nor an apply time. The missing count is taken as 0 and becomes
  // 1, and the missing time must match as missing on both sides.
  write_text(state_file, R"({"pending_version":"0.3.63"})");
  const auto third = app::run_boot_state_check(exe);
  core::note_client_started(state_file);
  EXPECT_TRUE(app::confirm_pending_update(exe, third));
  EXPECT_EQ(update::read_update_state()["pending_version"], "");
}

// The confirmation takes only the record the start counted; any other pending record was written
// after the start (an apply in this process) and has never run.
TEST_F(TaskFixture, OnlyTheRecordTheStartCountedIsConfirmed) {
  // Built by hand instead of by run_boot_state_check, so that each state below can differ from it
  // in one chosen part.
  const app::CountedBoot counted{"0.3.61", 1, json(1700000000)};
  struct Case {
    const char* state;
    bool confirmed;
  } cases[] = {
      {R"({"pending_version":"0.3.61","boot_attempts":1,"applied_at":1700000000,)"
       R"("client_boot":{"applied_at":1700000000,"attempts":1,"started":true,"version":"0.3.61"}})",
       true},
      // The release's client has not started (or started for another record): not yet.
      {R"({"pending_version":"0.3.61","boot_attempts":1,"applied_at":1700000000})", false},
      {R"({"pending_version":"0.3.61","boot_attempts":1,"applied_at":1700000000,)"
       R"("client_boot":{"applied_at":1700000000,"attempts":1,"started":false,"version":"0.3.61"}})",
       false},
      {R"({"pending_version":"0.3.61","boot_attempts":1,"applied_at":1700000000,)"
       R"("client_boot":{"applied_at":1600000000,"attempts":1,"started":true,"version":"0.3.61"}})",
       false},
      {R"({"pending_version":"0.3.62","boot_attempts":1,"applied_at":1700000000})", false},
      {R"({"pending_version":"0.3.61","boot_attempts":0,"applied_at":1700000000})", false},
      {R"({"pending_version":"0.3.61","boot_attempts":1,"applied_at":1700000009})", false},
      {R"({"pending_version":"0.3.61","boot_attempts":1})", false},
      {R"({"pending_version":"0.3.61","applied_at":1700000000})", false},
      {R"({"pending_version":"0.3.61","boot_attempts":"1","applied_at":1700000000})", false},
  };
  // A confirmation needs the version, the count and the apply time to be equal to the counted
  // ones, and a client_boot entry for the same record with started set. The types count too: the
  // text "1" is not the number 1, and a missing field doesn't match a present one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The confirmed case removes these files, so they are written again before each round;
    // otherwise the refused cases after it would find them missing.
    for (const char* f : {"qyx-server.old", "qyx-client.old"}) write_text(app / f, f);
    write_text(state_file, c.state);
    EXPECT_EQ(app::confirm_pending_update(exe, counted), c.confirmed);
    EXPECT_EQ(fs::exists(app / "qyx-server.old"), !c.confirmed);
    // The raw text is compared, so a refused confirmation may not even reformat the file.
    if (!c.confirmed) EXPECT_EQ(read_text(state_file), c.state);
  }
  // A start that counted nothing confirms nothing.
  write_text(state_file, R"({"pending_version":"0.3.61","boot_attempts":1,"applied_at":1700000000})");
  EXPECT_FALSE(app::confirm_pending_update(exe, std::nullopt));
  EXPECT_EQ(update::read_update_state()["pending_version"], "0.3.61");
}

// An apply within the first five seconds of a server's life: that server's confirmation step
// must leave the freshly applied version pending, so that its first two starts can still roll back.
TEST_F(TaskFixture, AnApplyBeforeTheConfirmationStaysPending) {
  struct Case {
    const char* at_start;  // update-state.json when the old server started
    const char* applied;
  } cases[] = {
      {nullptr, "0.3.61"},
      {R"({"confirmed_version":"0.3.59"})", "0.3.61"},
      {R"({"pending_version":"0.3.61","boot_attempts":0,"applied_at":1700000000})", "0.3.62"},
      {R"({"pending_version":"0.3.61","boot_attempts":0,"applied_at":1700000000})", "0.3.61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.at_start ? c.at_start : "(none)") + " then " + c.applied);
    // The previous round replaced the server and removed the ".old" files, so the four files are
    // put back.
    for (const char* f : {"qyx-server", "qyx-server.old", "qyx-client", "qyx-client.old"}) write_text(app / f, f);
    if (c.at_start)
      write_text(state_file, c.at_start);
    else
      fs::remove(state_file);
    const auto counted = app::run_boot_state_check(exe);
    // A start returns a counted record just for the states that hold a pending one; with no file,
    // or with only a confirmed version, there is nothing to count.
    EXPECT_EQ(counted.has_value(), c.at_start && std::string(c.at_start).find("pending") != std::string::npos);

    const fs::path staged = t / "h/updates" / c.applied / "qyx-server";
    write_text(staged, std::string("new server ") + c.applied);
    app::UpdateTaskHooks hooks;
    hooks.exe = [&] { return std::optional<fs::path>(exe); };
    hooks.check = [] { return json::object(); };
    bool first_wait = true;
    // The first call stands for the delay before the confirmation, and the apply runs inside it,
    // after the start was counted and before the record is compared. The second call returns
    // false, which ends the task.
    hooks.wait = [&](seconds) {
      if (!first_wait) return false;
      first_wait = false;
      // The user's OK arrives during the start's delay.
      auto applied = update::apply_staged_update(staged, exe);
      EXPECT_TRUE(applied) << applied.error();
      return true;
    };
    app::run_update_confirm_task(std::stop_token{}, counted, hooks);

    const json state = update::read_update_state();
    EXPECT_EQ(state["pending_version"], c.applied);
    EXPECT_EQ(state["boot_attempts"], 0);
    // The default covers the states without this key. It must be absent or still 0.3.59; a 0.3.60
    // here would mean that the old server had confirmed the new record.
    EXPECT_EQ(state.value("confirmed_version", "0.3.59"), "0.3.59");
    EXPECT_EQ(read_text(exe), std::string("new server ") + c.applied);
    // The ".old" pair is what a rollback renames back, so it has to outlast the old server's
    // confirmation step.
    EXPECT_TRUE(fs::exists(app / "qyx-server.old"));
    EXPECT_TRUE(fs::exists(app / "qyx-client.old"));

    // The new build's first start counts the applied version; its confirmation then takes it.
    const auto next = app::run_boot_state_check(exe);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->pending_version, c.applied);
    core::note_client_started(state_file);
    EXPECT_TRUE(app::confirm_pending_update(exe, next));
    EXPECT_FALSE(fs::exists(app / "qyx-server.old"));
  }
}

namespace {

// Makes a folder refuse new files while it lives, for root too (the immutable attribute).
struct ClosedFolder {
  fs::path dir;
  // The mode bits don't hold back root, so root also sets the immutable attribute. The command's
  // result is ignored because not every file system supports the attribute; closed() finds out
  // whether the folder really refuses files.
  explicit ClosedFolder(fs::path d) : dir(std::move(d)) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() == 0) (void)std::system(("chattr +i '" + dir.string() + "' 2>/dev/null").c_str());
  }
  // The attribute has to go first, since an immutable folder refuses a change of its mode. Without
  // both steps the temporary folder could not be removed after the test.
  ~ClosedFolder() {
    if (::geteuid() == 0) (void)std::system(("chattr -i '" + dir.string() + "' 2>/dev/null").c_str());
    fs::permissions(dir, fs::perms::owner_all);
  }
  // Tries to create a file instead of reading the mode, which says nothing about root or the
  // attribute. A probe that succeeds is removed again.
  bool closed() const {
    std::FILE* f = std::fopen((dir / "probe").c_str(), "w");
    if (!f) return true;
    std::fclose(f);
    fs::remove(dir / "probe");
    return false;
  }
};

}  // namespace

TEST_F(TaskFixture, AStateThatCannotBeWrittenKeepsThePreviousExecutables) {
  // The record has no applied_at and client_boot holds a null one. Both match the null json() in
  // the counted record below, so only the failed write can stop the confirmation.
  const std::string pending =
      R"({"pending_version":"0.3.61","boot_attempts":1,)"
      R"("client_boot":{"applied_at":null,"attempts":1,"started":true,"version":"0.3.61"}})";
  write_text(state_file, pending);
  const std::optional<app::CountedBoot> counted = app::CountedBoot{"0.3.61", 1, json()};
  // The log folder must exist before the home is closed: "data" could not be created in it
  // afterwards, and the warning checked below would have nowhere to go.
  fs::create_directories(t / "h/data/logs");
  {
    // The closed state lasts for this block. Its destructor opens the folder before the second
    // confirmation, and also when the skip leaves the test early.
    ClosedFolder home(t / "h");
    if (!home.closed()) GTEST_SKIP() << "this file system lets every folder be written";
    // The state is written before the old executables are removed. In the other order a failed
    // write would leave the release pending with nothing to roll back to.
    EXPECT_FALSE(app::confirm_pending_update(exe, counted));
    EXPECT_TRUE(fs::exists(app / "qyx-server.old"));
    EXPECT_TRUE(fs::exists(app / "qyx-client.old"));
    // The record is still complete, which is what lets the later call confirm it with the same
    // counted value.
    EXPECT_EQ(read_text(state_file), pending);
  }
  EXPECT_NE(log().find("[WARN] update confirm: update-state.json not written, previous executables kept"),
            std::string::npos)
      << log();
  // Once the file can be written, the confirmation goes through.
  EXPECT_TRUE(app::confirm_pending_update(exe, counted));
  EXPECT_FALSE(fs::exists(app / "qyx-server.old"));
}

// A release whose client never starts is not confirmed by its server, however long it runs:
// the ".old" pair stays the way back, and the confirmation follows the client's start.
TEST_F(TaskFixture, TheConfirmationWaitsForTheReleasesClient) {
  write_text(state_file, R"({"pending_version":"0.3.61","boot_attempts":0,"applied_at":1700000000})");
  const auto counted = app::run_boot_state_check(exe);
  ASSERT_TRUE(counted);
  // The record matches what was counted, but no client start has been noted for it yet.
  EXPECT_FALSE(app::confirm_pending_update(exe, counted));
  EXPECT_TRUE(fs::exists(app / "qyx-client.old"));
  EXPECT_EQ(update::read_update_state()["pending_version"], "0.3.61");

  app::UpdateTaskHooks hooks;
  hooks.exe = [&] { return std::optional<fs::path>(exe); };
  hooks.check = [] { return json::object(); };
  int polls = 0;
  // Tells the task's waits apart by their length: the first delay, the poll for the client's
  // start, and the interval between checks. This works as long as the three lengths differ.
  hooks.wait = [&](seconds d) {
    if (d == app::kUpdateInitialDelay) return true;
    if (d != app::kClientStartPoll) return false;  // the periodic check's wait ends the task
    // The client comes up during the third poll, so the first two polls must leave the release
    // pending.
    if (++polls == 3) {
      // The client's first start is counted, then it comes up.
      EXPECT_EQ(core::count_client_boot(state_file), core::ClientBoot::Counted);
      core::note_client_started(state_file);
    }
    // The limit of 10 ends the task if the confirmation never comes, so a failure shows as a wrong
    // count and not as a hang.
    return polls < 10;
  };
  app::run_update_confirm_task(std::stop_token{}, counted, hooks);
  // After the third poll the record is confirmed and the task goes on to its periodic wait, so no
  // fourth poll happens.
  EXPECT_EQ(polls, 3);
  const json state = update::read_update_state();
  EXPECT_EQ(state["pending_version"], "");
  EXPECT_EQ(state["confirmed_version"], "0.3.60");
  EXPECT_FALSE(state.contains("client_boot"));
  EXPECT_FALSE(fs::exists(app / "qyx-server.old"));
  EXPECT_FALSE(fs::exists(app / "qyx-client.old"));
}

// The client's own count: a client that ends twice before it has started asks for the rollback;
// one that started is counted no more, and a new record starts a new count.
TEST_F(TaskFixture, TheClientsStartsOfAPendingRelease) {
  fs::remove(state_file);
  EXPECT_EQ(core::count_client_boot(state_file), core::ClientBoot::NothingPending);
  write_text(state_file, R"({"pending_version":"0.3.61","applied_at":1})");
  EXPECT_EQ(core::count_client_boot(state_file), core::ClientBoot::Counted);
  EXPECT_EQ(core::count_client_boot(state_file), core::ClientBoot::SecondStart);
  // The version is the same, but the entry's applied_at is 1 and the record's is 2. The 5 attempts
  // therefore belong to an earlier apply, and the count begins again at 1.
  write_text(state_file, R"({"pending_version":"0.3.61","applied_at":2,"client_boot":{"applied_at":1,"attempts":5,"started":false,"version":"0.3.61"}})");
  EXPECT_EQ(core::count_client_boot(state_file), core::ClientBoot::Counted);
  core::note_client_started(state_file);
  EXPECT_TRUE(core::client_started_for(update::read_update_state()));
  // The version is still pending in the file; the noted start alone makes the client's count
  // answer this way.
  EXPECT_EQ(core::count_client_boot(state_file), core::ClientBoot::NothingPending);
  // Attempts is 1 and not 2: a start after the noted one is not added to the count.
  EXPECT_EQ(update::read_update_state()["client_boot"],
            (json{{"applied_at", 2}, {"attempts", 1}, {"started", true}, {"version", "0.3.61"}}));
}

TEST_F(TaskFixture, NothingPendingChangesNothing) {
  const char* states[] = {
      nullptr,  // no file
      "{}",
      R"({"pending_version":"","boot_attempts":3})",
      R"({"pending_version":61})",
      R"({"pending_version":null})",
      R"(["pending_version","0.3.61"])",
      "not json",
  };
  // The time is set an hour back so that a rewrite with the same content would still show as a
  // newer time.
  const auto past = fs::file_time_type::clock::now() - hours(1);
  for (const char* s : states) {
    if (s) {
      write_text(state_file, s);
      fs::last_write_time(state_file, past);
    } else {
      fs::remove(state_file);
    }
    // The counted record is a valid one, so the refusal comes from what the file holds, or from
    // its absence.
    EXPECT_FALSE(app::confirm_pending_update(exe, app::CountedBoot{"0.3.61", 1, json()})) << (s ? s : "(none)");
    if (s) {
      EXPECT_EQ(read_text(state_file), s);
      EXPECT_EQ(fs::last_write_time(state_file), past) << s;
    } else {
      // A refused confirmation doesn't create the state file either.
      EXPECT_FALSE(fs::exists(state_file));
    }
    EXPECT_TRUE(fs::exists(app / "qyx-server.old")) << (s ? s : "(none)");
    EXPECT_TRUE(fs::exists(app / "qyx-client.old")) << (s ? s : "(none)");
  }
}

TEST_F(TaskFixture, UpdateTaskConfirmsThenChecksAndLogsEachResult) {
  write_text(state_file, R"({"pending_version":"0.3.61","boot_attempts":0})");
  const auto counted = app::run_boot_state_check(exe);
  core::note_client_started(state_file);
  t.env.set("QYX_UPDATE_INTERVAL_SECS", "10");
  // The first four results are logged and the other five are not. A version that is missing or not
  // a string is printed as "?", the status is compared with its case, and a result that isn't an
  // object is ignored.
  const json results[] = {
      {{"status", "up_to_date"}},
      {{"status", "ready_to_install"}},
      {{"status", "ready_to_install"}, {"version", "0.3.61"}},
      {{"status", "ready_to_install"}, {"version", 61}},
      {{"status", "disabled"}},
      {{"status", "UP_TO_DATE"}},
      {{"version", "0.3.61"}},
      json::array({"up_to_date"}),
      json("up_to_date"),
  };
  std::size_t checks = 0;
  std::vector<std::string> pending_at_check;
  std::vector<seconds> waits;
  app::UpdateTaskHooks hooks;
  hooks.exe = [&] { return std::optional<fs::path>(exe); };
  hooks.check = [&] {
    pending_at_check.push_back(update::read_update_state().value("pending_version", "?"));
    // Changed during the second check. The wait of 10 s before it used the old value, and the wait
    // after it must show 30 s.
    if (checks == 1) t.env.set("QYX_UPDATE_INTERVAL_SECS", "+30");  // read again before each wait
    return results[checks++];
  };
  hooks.wait = [&](seconds d) {
    waits.push_back(d);
    // Lets the task go on until the ninth check is done; the wait after it returns false and ends
    // the loop.
    return checks < std::size(results);
  };
  app::run_update_confirm_task(std::stop_token{}, counted, hooks);

  EXPECT_EQ(checks, std::size(results));
  EXPECT_EQ(pending_at_check.front(), "");  // confirmed before the first check
  // Stops the test here if there are fewer waits, because the next lines index the vector.
  ASSERT_GE(waits.size(), 3u);
  // The order is delay, confirmation, check, wait, check, wait. The first check follows the 5 s
  // delay directly, without an interval in front of it.
  EXPECT_EQ(waits[0], seconds(5));
  EXPECT_EQ(waits[1], seconds(10));
  EXPECT_EQ(waits[2], seconds(30));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[INFO] update check: up to date",
                             "[INFO] update downloaded: ?; waiting for explicit OK in UI",
                             "[INFO] update downloaded: 0.3.61; waiting for explicit OK in UI",
                             "[INFO] update downloaded: ?; waiting for explicit OK in UI",
                         }));
  EXPECT_FALSE(fs::exists(app / "qyx-server.old"));
}

TEST_F(TaskFixture, UpdateTaskStoppedDuringTheDelayDoesNothing) {
  write_text(state_file, R"({"pending_version":"0.3.61","boot_attempts":1})");
  const std::optional<app::CountedBoot> counted = app::CountedBoot{"0.3.61", 1, json()};
  bool checked = false;
  app::UpdateTaskHooks hooks;
  hooks.exe = [&] { return std::optional<fs::path>(exe); };
  hooks.check = [&] {
    checked = true;
    return json::object();
  };
  // A false from the very first wait means that a stop came during the delay, so neither the
  // confirmation nor a check may follow.
  hooks.wait = [](seconds) { return false; };
  app::run_update_confirm_task(std::stop_token{}, counted, hooks);
  EXPECT_FALSE(checked);
  EXPECT_EQ(update::read_update_state()["pending_version"], "0.3.61");

  // The task's own wait ends as soon as a stop is requested.
  hooks.wait = nullptr;
  std::stop_source stop;
  const auto started = steady_clock::now();
  // The task gets the token of the stop source above, not the thread's own, so only request_stop
  // on that source ends it.
  std::jthread task([&] { app::run_update_confirm_task(stop.get_token(), counted, hooks); });
  std::this_thread::sleep_for(milliseconds(50));
  stop.request_stop();
  // The join has to come before the flag is read again, since the check hook would set it from the
  // other thread.
  task.join();
  // The first delay is 5 s, so ending within 2 s shows that the wait was cut short and did not run
  // out.
  EXPECT_LT(steady_clock::now() - started, seconds(2));
  EXPECT_FALSE(checked);
}

TEST_F(TaskFixture, ServerLoopsEndWhenTheirOwnerStops) {
  write_text(state_file, R"({"pending_version":"0.3.61","boot_attempts":1})");
  auto store = store::open_chat_store(t / "d");
  ASSERT_TRUE(store) << store.error();
  // Declared after the store, so it is destroyed first; the quality loop works on the store and
  // must not outlive it.
  rt::StopGroup owner;
  app::spawn_update_confirm(owner, app::CountedBoot{"0.3.61", 1, json()});
  app::start_quality_thread(*store, owner);
  EXPECT_EQ(owner.running(), 2u);
  std::this_thread::sleep_for(milliseconds(100));  // the quality loop is in its pause
  const auto t0 = steady_clock::now();
  EXPECT_TRUE(owner.stop());
  // Much less than the 5 s delay of the update task, so the stop has to wake both loops from their
  // pauses.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_EQ(update::read_update_state()["pending_version"], "0.3.61");  // stopped in its first delay
}

TEST_F(TaskFixture, WarmupLogsTheOutcome) {
  // The default embedder reaches the worker, whose program cannot be started here.
  embed::embed_worker_state().program = t / "no-such-server";
  app::run_embed_warmup();
  embed::embed_worker_state().program.clear();
  std::vector<std::string> texts;
  // Shared through a pointer, so that copies of the clock go on with the same count and the test
  // can reset it between calls.
  auto ticks = std::make_shared<int>(0);
  const auto t0 = steady_clock::time_point(seconds(1000));
  // The first reading gives the start and later ones the start plus 850'500 µs, so the logged
  // duration is exactly 850.5ms.
  const app::MonotonicClock clock = [ticks, t0] { return (*ticks)++ == 0 ? t0 : t0 + microseconds(850'500); };
  app::run_embed_warmup(
      [&](const std::vector<std::string>& in) {
        texts = in;
        return std::expected<std::vector<std::vector<float>>, std::string>(std::vector<std::vector<float>>{});
      },
      clock);
  *ticks = 0;
  app::run_embed_warmup(
      [](const std::vector<std::string>&) {
        // The logged dimension is the length of the first vector, 3 here; the empty second one has
        // no effect. The run before returned no vectors and logs dim=0.
        return std::expected<std::vector<std::vector<float>>, std::string>(
            std::vector<std::vector<float>>{{0.1f, 0.2f, 0.3f}, {}});
      },
      clock);
  // No clock is passed, since a failure's line carries no duration.
  app::run_embed_warmup([](const std::vector<std::string>&) {
    return std::expected<std::vector<std::vector<float>>, std::string>(std::unexpected("connection refused"));
  });
  EXPECT_EQ(texts, std::vector<std::string>{"warmup"});
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("[WARN] embedding warmup failed: embed worker spawn: ")) << lines[0];
  // The first line ends with a system message that may differ between machines, so it was checked
  // by its beginning and is left out of the exact comparison.
  lines.erase(lines.begin());
  EXPECT_EQ(lines, (std::vector<std::string>{
                             "[INFO] embedding warmup ok: dim=0 in 850.5ms",
                             "[INFO] embedding warmup ok: dim=3 in 850.5ms",
                             "[WARN] embedding warmup failed: connection refused",
                         }));
}

// A stored fetch time means no request, however old it is; without a price file one request is
// made.
TEST_F(TaskFixture, PriceRefreshOnlyWithoutAFetchTime) {
  FakeLlm fake(json{{"routes", {{{"path", "/pricing"}, {"body", "no table here"}}}}});
  ASSERT_TRUE(fake.ok()) << fake.error();
  t.env.set("QYX_PRICE_PAGE_URL", fake.base_url() + "/pricing");
  const fs::path file = t / "h/data/pricing.json";
  // Starts from the default prices so that the file is valid and only the fetch time differs
  // between the cases.
  llm::Prices stored = llm::default_prices();
  struct Case {
    const char* updated_at;  // nullptr: no file
    // The case without a file must stay last: the check after the loop expects no pricing.json,
    // which a case that writes one would break.
    int hits;
  } cases[] = {{"2025-01-01T00:00:00+00:00", 0}, {"", 1}, {nullptr, 1}};
  for (const auto& c : cases) {
    // Clears the hit count, so each number below belongs to one case.
    ASSERT_TRUE(fake.reset());
    if (c.updated_at) {
      stored.updated_at = c.updated_at;
      write_text(file, llm::prices_file_text(stored));
    } else {
      fs::remove(file);
    }
    app::run_pricing_refresh();
    EXPECT_EQ(fake.hits("GET", "/pricing"), c.hits) << (c.updated_at ? c.updated_at : "(none)");
  }
  // A page without the table changes nothing and logs nothing.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(t / "h/data/logs/server.log"));
}
