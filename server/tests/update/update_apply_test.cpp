/*
 * Checks that installing a staged update replaces the server and the client together or leaves
 * both as they were. ApplyFixture writes an old pair into a temporary folder, publishes a new
 * package with a signed manifest on the loopback release server and lets the real check download
 * it; apply() then installs what that check staged. The update code keeps its status in the
 * process and its record in update-state.json, so some tests clear one or both between installs.
 * The kill test goes round the manifest: a forked child installs a package put in place by hand,
 * and the parent then runs the start's check on what the child left.
 */
#include "update/update_apply.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "app/boot_state.hpp"
#include "common/core/exe_swap.hpp"
#include "common/core/json_read.hpp"
#include "server/tests/update/release_fixture.hpp"
#include "update/update_check.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::UpdateFixture;
using qyx::testing::write_text;
namespace fs = std::filesystem;

namespace {

// An install folder with an old server and client, and a release staged by the real check.
struct ApplyFixture : UpdateFixture {
  // Initializers run in declaration order after the base class is built, so t must exist before
  // app, and app before the two paths made from it.
  fs::path app = t / "app";
  fs::path server = app / "qyx-server";
  fs::path client = app / "qyx-client";

  // gtest calls only the most derived SetUp, so the base one is called by hand; it points the
  // portal URL at the loopback server and clears the status.
  void SetUp() override {
    UpdateFixture::SetUp();
    fs::create_directories(app);
    write_text(server, "old server");
    write_text(client, "old client");
    fs::permissions(server, fs::perms::owner_all);
  }

  // A ZIP of `entries` (name, content), made by the zip program.
  std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path src = t / "zipsrc";
    fs::remove_all(src);
    std::string names;
    for (const auto& [name, content] : entries) {
      write_text(src / name, content);
      names += " '" + name + "'";
    }
    const fs::path out = t / "pkg.zip";
    // zip adds to an archive that already exists, so without this removal the entries of an
    // earlier package would stay in the new one.
    fs::remove(out);
    // Running inside the source folder keeps the entry names relative, such as bin/QYX-Server,
    // with no temporary path in front.
    EXPECT_EQ(std::system(("cd '" + src.string() + "' && zip -q '" + out.string() + "'" + names).c_str()), 0);
    return read_text(out);
  }
  // The server's entry sits in a subfolder and differs in case from the installed name, so each
  // install from this package also shows that it is still found and written as qyx-server.
  std::string standard_zip(const std::string& tag = "0.3.61") {
    return zip_of({{"bin/QYX-Server", "new server " + tag}, {"qyx-client", "new client " + tag}});
  }
  // Hash and size come from the same bytes that are served, so a mismatch arises only where a test
  // changes something afterwards.
  json release_of(const std::string& bytes, const std::string& version = "0.3.61",
                  const std::string& url = "/download/pkg.zip") {
    return json{{"version", version}, {"sha256", core::digest_hex(core::Digest::Sha256, bytes)},
                {"download_url", url}, {"size_bytes", bytes.size()}};
  }
  // Serves and publishes the package, and stages it through a check.
  json stage(const std::string& bytes, const std::string& version = "0.3.61",
             const std::string& url = "/download/pkg.zip") {
    // The package must be served and the manifest published before the check, which reads the
    // manifest and downloads the package it names.
    rel.answer(url, 200, bytes);
    publish(release_of(bytes, version, url));
    json view = update::check_and_stage_update();
    EXPECT_EQ(view["status"], "ready_to_install") << view.dump();
    return view;
  }
  // Needs a state file that exists and parses, as the result is dereferenced unchecked;
  // state_or_empty() is for the places where the file may be absent.
  json state() const { return *core::parse_json(read_text(t / "h/update-state.json")); }
  json state_or_empty() const { return core::read_state_file(t / "h/update-state.json"); }
  json apply() { return update::apply_update(server); }
};

TEST_F(ApplyFixture, ApplySwapsBothExecutablesKeepingTheOldOnes) {
  // Seeds one value that the install must keep, the channel, and one that it must reset,
  // boot_attempts from 3 to 0.
  ASSERT_TRUE(update::write_update_state(json{{"channel", "beta"}, {"boot_attempts", 3}}));
  const json staged = stage(standard_zip());
  const json view = apply();
  EXPECT_EQ(view["status"], "applied") << view.dump();
  EXPECT_EQ(view["version"], "0.3.61");
  EXPECT_EQ(read_text(server), "new server 0.3.61");
  EXPECT_EQ(read_text(client), "new client 0.3.61");
  EXPECT_EQ(read_text(app / "qyx-server.old"), "old server");
  EXPECT_EQ(read_text(app / "qyx-client.old"), "old client");
  EXPECT_NE(fs::status(server).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(fs::status(client).permissions() & fs::perms::others_exec, fs::perms::none);
  const json st = state();
  EXPECT_EQ(st["pending_version"], "0.3.61");
  EXPECT_EQ(st["boot_attempts"], 0);
  EXPECT_EQ(st["channel"], "beta");
  EXPECT_GT(st["applied_at"].get<std::int64_t>(), 1'700'000'000);
  EXPECT_FALSE(fs::exists(updates() / "0.3.61"));
  EXPECT_NE(log().find("[INFO] update confirmed: 0.3.61 applied, restart requested"), std::string::npos);

  // The release awaiting its restart is not fetched again, and a second apply installs nothing.
  rel.clear_log();
  EXPECT_EQ(update::check_and_stage_update()["status"], "applied");
  // Exactly one request is allowed: a repeated download would add /download/pkg.zip to the log,
  // which was cleared just before.
  EXPECT_EQ(rel.log(), std::vector<std::string>{"/download/stable.json"});
  EXPECT_EQ(apply()["error"], "обновление ещё не скачано; дождитесь загрузки");
  // A second swap would have put "new server 0.3.61" into the backup.
  EXPECT_EQ(read_text(app / "qyx-server.old"), "old server");

  // A newer release installed while 0.3.61 is pending keeps the confirmed backup.
  // The running process's own path may name the backup after the first apply: the files are
  // still replaced by their names, and the pending 0.3.61 is replaced whole.
  update::clear_update_status_for_tests();
  stage(standard_zip("0.3.62"), "0.3.62");
  EXPECT_EQ(update::apply_update(app / "qyx-server.old")["status"], "applied");
  EXPECT_EQ(read_text(server), "new server 0.3.62");
  EXPECT_EQ(read_text(client), "new client 0.3.62");
  EXPECT_EQ(read_text(app / "qyx-server.old"), "old server");
  EXPECT_EQ(read_text(app / "qyx-client.old"), "old client");
  // This name would appear if the backup were named after the path passed in, which here already
  // ends in .old.
  EXPECT_FALSE(fs::exists(app / "qyx-server.old.old"));
  EXPECT_FALSE(fs::exists(app / "qyx-server.new"));
  EXPECT_EQ(state()["pending_version"], "0.3.62");
  EXPECT_FALSE(state().contains("swap"));
}

// The swap killed at each of its steps, then the start's own first step: the folder holds the
// complete old pair or the complete new pair, and the state says which.
TEST_F(ApplyFixture, AKillAtEachStepOfTheSwapLeavesTheOldPairOrTheNewPair) {
  // The record of the swap is the dividing line. Killed before it, the next start keeps the old
  // pair; killed at any later point, the next start finishes the new one.
  struct Step {
    const char* point;  // empty: not killed
    bool new_after;
  } steps[] = {
      {"update_swap_temps", false},
      {"update_swap_recorded", true},
      {"update_swap_backup:qyx-server", true},
      {"update_swap_renamed:qyx-server", true},
      {"update_swap_backup:qyx-client", true},
      {"update_swap_renamed:qyx-client", true},
      {"", true},
  };
  constexpr int kRounds = 10;
  std::string table = "step | rounds | old | new | half\n";
  for (const Step& step : steps) {
    int olds = 0, news = 0, halves = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(step.point) + " round " + std::to_string(round));
      // Each round starts with no install, backups or state, so nothing left by the previous kill
      // can decide the outcome.
      fs::remove_all(app);
      fs::remove(t / "h/update-state.json");
      // Files of differing sizes, so a piece of one is never mistaken for the whole.
      const std::string old_server = "old server " + std::string(4096 * (round + 1), 'o');
      const std::string old_client = "old client " + std::string(1000 + round, 'c');
      // In round 0 the servers are 4107 and 8203 bytes and the clients 1011 and 2011, counting the
      // 11 characters of each prefix.
      const std::string new_server = "new server " + std::string(8192 * (round + 1), 'n');
      const std::string new_client = "new client " + std::string(2000 + round, 'k');
      write_text(server, old_server);
      write_text(client, old_client);
      // Only the path is handed to the install, and the version expected later as pending_version
      // appears nowhere but in this folder's name.
      const fs::path staged = updates() / "0.3.61" / "pkg.zip";
      write_text(staged, zip_of({{"qyx-server", new_server}, {"qyx-client", new_client}}));

      // The kill has to end a whole process, so the swap runs in a child and the parent stays
      // alive to inspect the folder.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Set after the fork, the variable exists in the child alone; in the parent it could also
        // stop the start's check below.
        if (*step.point) ::setenv("QYX_FAULT_POINTS", (std::string(step.point) + "=kill").c_str(), 1);
        ::_exit(update::apply_staged_update(staged, server) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // The kill shows as a plain exit with 137, not as a signal. A child that got past its point
      // would exit with 0 or 1, so this also proves that the point was reached.
      EXPECT_EQ(WEXITSTATUS(status), *step.point ? 137 : 0);

      (void)app::run_boot_state_check(server);  // the next start
      const std::string s_now = read_text(server), c_now = read_text(client);
      const json st = state_or_empty();
      const bool is_old = s_now == old_server && c_now == old_client;
      const bool is_new = s_now == new_server && c_now == new_client;
      olds += is_old;
      news += is_new;
      // Counts every mix, such as a new server beside an old client, as well as a file cut short
      // or missing.
      halves += !is_old && !is_new;
      EXPECT_EQ(is_new, step.new_after);
      // The version may be pending only when the new pair is really in place; after a dropped swap
      // the state must not name it.
      EXPECT_EQ(st.value("pending_version", ""), is_new ? "0.3.61" : "");
      EXPECT_FALSE(st.contains("swap"));
      EXPECT_FALSE(fs::exists(app / "qyx-server.new"));
      EXPECT_FALSE(fs::exists(app / "qyx-client.new"));
      if (is_new) {
        EXPECT_EQ(read_text(app / "qyx-server.old"), old_server);
        EXPECT_EQ(read_text(app / "qyx-client.old"), old_client);
        EXPECT_NE(fs::status(server).permissions() & fs::perms::owner_exec, fs::perms::none);
      }
    }
    EXPECT_EQ(halves, 0);
    // A kill at update_swap_temps should give the row "update_swap_temps | 10 | 10 | 0 | 0"; the
    // other rows should have 0 old and 10 new.
    table += std::string(*step.point ? step.point : "(not killed)") + " | " + std::to_string(kRounds) + " | " +
             std::to_string(olds) + " | " + std::to_string(news) + " | " + std::to_string(halves) + "\n";
  }
  std::cout << table;
}

TEST_F(ApplyFixture, FailuresAnswerTheirMessageAndLeaveTheInstallAlone) {
  const std::string good = standard_zip();
  // after_staging changes something between a good check and the apply, status_after is the status
  // expected once the apply was refused, and folder_kept says whether the staged version's folder
  // outlives the refusal.
  struct Case {
    std::string name;
    std::function<void(const json& staged)> after_staging;
    std::string error;
    std::string status_after;
    bool folder_kept = false;
    std::string package;  // empty: the standard one
  } cases[] = {
      {"manifest now offers 0.3.62", [&](const json&) { publish(release_of(good, "0.3.62")); },
       "скачанный пакет не совпадает с подписанным манифестом", "up_to_date"},
      {"manifest offers nothing", [&](const json&) { publish(release_of(good, "0.3.60")); },
       "манифест больше не предлагает обновление", "up_to_date"},
      {"manifest fails", [&](const json&) { rel.answer("/download/stable.json", 503, ""); },
       "манифест: HTTP 503 Service Unavailable", "ready_to_install", true},
      {"staged file modified", [&](const json& v) { write_text(v["staged_path"].get<std::string>(), good + "x"); },
       "SHA-256 пакета не совпал; установка отменена", "up_to_date"},
      {"only the client in the archive", [](const json&) {}, "в архиве нет qyx-server — обновление отклонено",
       "error", false, zip_of({{"qyx-client", "c"}, {"qyx-server.exe", "windows build"}})},
      {"not a ZIP and not named as the server", [](const json&) {}, "в обновлении нет qyx-server", "error", false,
       "plain bytes"},
      {"staged folder a link to an outside copy",
       [&](const json&) {
         // The package keeps its bytes, so its hash still matches and only its real location can
         // cause the refusal. The rename comes first to free the name for the link.
         fs::rename(updates() / "0.3.61", t / "outside");
         fs::create_directory_symlink(t / "outside", updates() / "0.3.61");
       },
       "скачанный пакет лежит вне каталога обновлений", "up_to_date", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::clear_update_status_for_tests();
    fs::remove_all(updates());
    fs::remove_all(t / "outside");
    // Staging publishes a fresh manifest, which also replaces the 503 or the other version that an
    // earlier case left on the server.
    const json staged = stage(c.package.empty() ? good : c.package);
    c.after_staging(staged);
    const json answer = apply();
    EXPECT_EQ(answer, (json{{"error", c.error}, {"status", "error"}}));
    EXPECT_EQ(update::update_status_json()["status"], c.status_after);
    // A refusal that changed the status keeps its reason there.
    if (c.status_after != "ready_to_install") EXPECT_EQ(update::update_status_json()["error"], c.error);
    // symlink_status looks at the link itself, so the last case counts as kept because the link is
    // still there, whatever it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(updates() / "0.3.61")), c.folder_kept);
    EXPECT_EQ(read_text(server), "old server");
    EXPECT_EQ(read_text(client), "old client");
    EXPECT_FALSE(fs::exists(app / "qyx-server.old"));
  }
  // The refusal must not reach through the link and delete the copy outside the updates folder.
  EXPECT_TRUE(fs::exists(t / "outside/pkg.zip"));
  update::clear_update_status_for_tests();
  EXPECT_EQ(apply(), (json{{"error", "обновление ещё не скачано; дождитесь загрузки"}, {"status", "error"}}));
  // With nothing staged the apply answers an error, but the shared status stays idle.
  EXPECT_EQ(update::update_status_json()["status"], "idle");
}

TEST_F(ApplyFixture, AStateFileThatCannotBeWrittenUndoesTheSwap) {
  stage(standard_zip());
  fs::create_directories(t / "h/update-state.json/x");  // a folder: the atomic rename cannot replace it
  const json answer = apply();
  EXPECT_EQ(answer["status"], "error");
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("update-state.json: ")) << answer.dump();
  EXPECT_EQ(read_text(server), "old server");
  EXPECT_EQ(read_text(client), "old client");
  // Undoing covers the backups too: neither .old file may remain after the failed install.
  EXPECT_FALSE(fs::exists(app / "qyx-server.old"));
  EXPECT_FALSE(fs::exists(app / "qyx-client.old"));
  EXPECT_EQ(update::update_status_json()["status"], "error");
}

TEST_F(ApplyFixture, ARawPackageNamedAsTheServerIsTheServerAndAFailedClientSwapUndoesTheServer) {
  // A folder with something in it cannot be replaced by a file. The first install below still
  // succeeds because its raw package brings no client and has no use for this name.
  fs::create_directories(app / "qyx-client.new/busy");  // the client's temporary name cannot be taken
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. The last part of the URL gives the package its name, which is what makes a file that
  // is no ZIP acceptable as the server.
  stage("\x7f" "ELF new server", "0.3.61", "/download/qyx-server");
  EXPECT_EQ(apply()["status"], "applied");
  EXPECT_EQ(read_text(server), "\x7f" "ELF new server");
  EXPECT_EQ(read_text(client), "old client");

  // With the client's file not replaceable, the pair stays as it was: never a new server with
  // the old client.
  update::clear_update_status_for_tests();
  // Forgets the pending 0.3.61, so the empty pending_version at the end shows that the failed
  // install recorded nothing.
  fs::remove_all(t / "h/update-state.json");
  // The comma operator finishes staging before the apply starts, and the answer is the apply's.
  const json answer = (stage(standard_zip("0.3.63"), "0.3.63"), apply());
  EXPECT_EQ(answer["status"], "error");
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("копирование " + (app / "qyx-client.new").string()))
      << answer.dump();
  EXPECT_EQ(read_text(server), "\x7f" "ELF new server");
  EXPECT_EQ(read_text(client), "old client");
  EXPECT_FALSE(fs::exists(app / "qyx-server.new"));
  EXPECT_EQ(state_or_empty().value("pending_version", ""), "");
}

// An install waits for its restart while a newer release is staged and refused: the status goes
// on showing the install that needs the restart, with the refusal's reason.
TEST_F(ApplyFixture, ARefusedLaterApplyKeepsTheEarlierOneWaitingForItsRestart) {
  stage(standard_zip());
  ASSERT_EQ(apply()["status"], "applied");
  const json later = stage(standard_zip("0.3.62"), "0.3.62");
  // The staged bytes no longer match the signed hash, so 0.3.62 is refused after 0.3.61 was
  // already installed.
  write_text(later["staged_path"].get<std::string>(), "changed");
  EXPECT_EQ(apply(), (json{{"error", "SHA-256 пакета не совпал; установка отменена"}, {"status", "error"}}));
  const json status = update::update_status_json();
  EXPECT_EQ(status["status"], "applied");
  EXPECT_EQ(status["version"], "0.3.61");
  EXPECT_EQ(status["error"], "SHA-256 пакета не совпал; установка отменена");
}

TEST_F(ApplyFixture, ASecondApplyWhileTheFirstWaitsForTheManifestIsRefused) {
  stage(standard_zip());
  // The hold comes after staging, since the check there asks for the same manifest and would wait
  // as well.
  rel.hold("/download/stable.json");
  json first;
  std::thread applying([&] { first = apply(); });
  // Without this wait the second apply could start before the first and be the one that gets held.
  rel.wait_held();
  // The refusal must come before any manifest request: a second request would wait at the same
  // hold, and the test would hang. EXPECT rather than ASSERT lets a failure go on to the release
  // and the join.
  EXPECT_EQ(apply(), (json{{"error", "обновление уже выполняется"}, {"status", "error"}}));
  rel.release_hold();
  // The thread writes first by reference, so it may be read only after the join.
  applying.join();
  EXPECT_EQ(first["status"], "applied") << first.dump();
}

TEST_F(ApplyFixture, AReadOnlyInstallFolderChangesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in a read-only folder";
  stage(standard_zip());
  // Without write permission no name can be created or renamed in the folder, so the install fails
  // at its first copy.
  fs::permissions(app, fs::perms::owner_read | fs::perms::owner_exec);
  const json answer = apply();
  // Write access comes back before the checks, as the folder's files cannot be deleted without it.
  fs::permissions(app, fs::perms::owner_all);
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("копирование ")) << answer.dump();
  EXPECT_EQ(read_text(server), "old server");
}

}  // namespace
