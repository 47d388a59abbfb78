/*
 * Runs update checks against a release server the tests control, then compares the returned status
 * with the files left in the updates folder, the log and the list of requested paths. A typical
 * test registers a package with rel.answer, puts out a manifest with publish and calls
 * check_and_stage_update. The status and the state file outlive a single check, so a loop that
 * expects fresh downloads has to clear the status first. The last tests go below the check itself,
 * to pruning and to concurrent changes of the state file.
 */
#include "update/update_check.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qyx_version.hpp"
#include "server/tests/update/release_fixture.hpp"
#include "update/update_state.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempHome;
using qyx::testing::write_text;
using qyx::testing::UpdateFixture;
namespace fs = std::filesystem;

namespace {

TEST_F(UpdateFixture, ManifestFailuresEndInErrorWithTheirMessage) {
  const std::string good = json{{"latest", release()}}.dump();
  // The payload holds the same JSON, but indented, under the signature of the compact text. Its
  // refusal shows that the signature covers the payload's exact bytes, not its parsed meaning.
  json respaced = envelope(good);
  respaced["payload"] = core::base64_encode(json::parse(good).dump(2));
  json short_sig = envelope(good);
  // Valid base64 of 63 bytes: it fails under the "подпись: " prefix, apart from a signature that
  // is well formed but wrong.
  short_sig["sig"] = core::base64_encode(std::string(63, 'x'));
  json bad_pad = envelope(good);
  // Seven characters, so not a multiple of four: base64 decoding fails before the signature
  // matters.
  bad_pad["payload"] = "YWJjZA=";
  // Takes the manifest by value, so a case can't alter another's. A null value erases the key
  // instead of storing null.
  auto with = [&](json m, const char* key, json v) {
    if (v.is_null()) m.erase(key); else m[key] = v;
    return m.dump();
  };
  json sha63 = release();
  // Dropping the first digit leaves 63 hex digits, which must be refused before any download.
  sha63["sha256"] = package_sha.substr(1);
  struct Case {
    int status;
    std::string body;
    std::string error;
    // Set where the test fixes just the beginning of the message.
    bool prefix = false;
  } cases[] = {
      {200, with(envelope(good), "schema", "qyx-update-v2"), "неизвестная схема манифеста: qyx-update-v2"},
      {200, "[1,2]", "неизвестная схема манифеста: "},
      {200, with(envelope(good), "key_id", "other"), "неизвестный key_id манифеста: other"},
      {200, with(envelope(good), "payload", nullptr), "в манифесте нет payload"},
      {200, with(envelope(good), "sig", nullptr), "в манифесте нет подписи"},
      {200, respaced.dump(), "подпись манифеста недействительна"},
      {200, short_sig.dump(), "подпись: ", true},
      {200, bad_pad.dump(), "payload: ", true},
      {200, envelope(R"({"latest":null})").dump(), "в манифесте нет опубликованных релизов"},
      {200, envelope("{}").dump(), "в манифесте нет latest"},
      {200, envelope(R"({"latest":{}})").dump(), "в latest нет version"},
      {200, envelope(json{{"latest", sha63}}.dump()).dump(), "в latest нет корректного sha256 (обновление запрещено)"},
      {503, "busy", "манифест: HTTP 503 Service Unavailable"},
      {200, "{", "манифест json: ", true},
  };
  // The status isn't cleared between cases. The expected messages all differ, so an error left by
  // the case before can't pass for the new one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    rel.answer("/download/stable.json", c.status, c.body);
    json view = update::check_and_stage_update();
    EXPECT_EQ(view["status"], "error");
    const std::string err = view["error"].get<std::string>();
    if (c.prefix) EXPECT_TRUE(err.starts_with(c.error)) << err;
    else EXPECT_EQ(err, c.error);
    EXPECT_NE(log().find("[WARN] update check failed: " + err), std::string::npos);
  }
  // Nothing listens on this port, so the request fails without an HTTP status. The last case's
  // error began with "манифест json: ", which doesn't match the prefix below, so a leftover error
  // would be noticed.
  t.env.set("QYX_PORTAL_URL", "http://127.0.0.1:" + std::to_string(qyx::testing::free_port()));
  EXPECT_TRUE(update::check_and_stage_update()["error"].get<std::string>().starts_with("манифест: "));
}

TEST_F(UpdateFixture, OnlyANewerReleaseInsideItsRolloutIsDownloaded) {
  // The first digest byte modulo 100 gives a bucket from 0 to 99. Without the unsigned cast a byte
  // of 200 could read as -56 and give a negative bucket instead of 0.
  const int bucket = static_cast<unsigned char>(core::digest_bytes(core::Digest::Sha256, "anonymous")[0]) % 100;
  // A null rollout leaves the field out of the manifest. The table pins these rules against the
  // running 0.3.60: a leading v and a fourth number don't make a release newer, while 0.4 and
  // 0.3.61-beta are newer. A rollout of 0 offers the release to nobody; 250, -5, 50.5 and "x"
  // don't hold it back; 99 offers it to buckets 0 to 98.
  struct Case {
    json version;
    json rollout;
    bool offered;
  } cases[] = {
      {"v0.3.60", nullptr, false}, {"0.3.60", nullptr, false}, {"0.3.60.9", nullptr, false},
      {"0.3.61-beta", nullptr, true}, {"0.4", nullptr, true}, {"0.3.61", 0, false},
      {"0.3.61", 100, true}, {"0.3.61", 250, true}, {"0.3.61", -5, true}, {"0.3.61", 50.5, true},
      {"0.3.61", "x", true}, {"0.3.61", 99, bucket < 99},
  };
  rel.answer("/download/pkg-0.3.61.zip", 200, package);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump() + " rollout " + c.rollout.dump());
    // Without this, a package staged by the case before would answer the check with no request at
    // all, and the request count below would be wrong.
    update::clear_update_status_for_tests();
    json r = release(c.version.get<std::string>());
    if (!c.rollout.is_null()) r["rollout"] = c.rollout;
    publish(r);
    rel.clear_log();
    json view = update::check_and_stage_update();
    EXPECT_EQ(view["status"], c.offered ? "ready_to_install" : "up_to_date");
    EXPECT_GT(view["checked_at"].get<std::int64_t>(), 0);
    // Two requests are the manifest and the package; one is the manifest alone.
    EXPECT_EQ(rel.log().size(), c.offered ? 2u : 1u);
  }
}

TEST_F(UpdateFixture, CheckStagesThePackageAndASecondCheckFetchesNothing) {
  rel.answer("/download/pkg-0.3.61.zip", 200, package);
  json r = release();
  std::string upper = package_sha;
  // The hash must match whatever its letter case, yet the status repeats the manifest's own
  // spelling. The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  r["sha256"] = upper;
  publish(r);
  json view = update::check_and_stage_update();
  EXPECT_EQ(view["status"], "ready_to_install");
  EXPECT_EQ(view["version"], "0.3.61");
  EXPECT_EQ(view["current"], "0.3.60");
  EXPECT_EQ(view["channel"], "stable");
  EXPECT_EQ(view["auto_apply"], false);
  EXPECT_EQ(view["sha256"], upper);
  const std::string staged = view["staged_path"].get<std::string>();
  EXPECT_TRUE(staged.ends_with("/updates/0.3.61/pkg-0.3.61.zip")) << staged;
  EXPECT_EQ(read_text(staged), package);
  EXPECT_FALSE(fs::exists(staged + ".part"));
  EXPECT_NE(log().find("[INFO] update check: available 0.3.61 (" + std::to_string(package.size()) +
                       " bytes), download /download/pkg-0.3.61.zip"),
            std::string::npos);
  EXPECT_NE(log().find("[INFO] update stage: 0.3.61 downloaded, sha256 ok, path=" + staged), std::string::npos);

  // Leftovers planted beside the staged package: the second check must clear them although it asks
  // the server for nothing.
  write_text(updates() / "x.part", "p");
  fs::create_directories(updates() / "0.3.59");
  rel.clear_log();
  // The whole view is compared, so a second check that changed even checked_at would show here.
  EXPECT_EQ(update::check_and_stage_update(), view);
  EXPECT_TRUE(rel.log().empty());
  EXPECT_FALSE(fs::exists(updates() / "x.part"));
  EXPECT_FALSE(fs::exists(updates() / "0.3.59"));

  // Deleted under the status, the package is discarded on the next read, once.
  fs::remove(staged);
  json stale = update::update_status_json();
  EXPECT_EQ(stale["status"], "up_to_date");
  EXPECT_EQ(stale["error"], "stale staged update discarded");
  // Just the zip was deleted above; discarding the status also removes its version folder.
  EXPECT_FALSE(fs::exists(updates() / "0.3.61"));
  // A second read returns the same view: the discard has already been recorded and isn't repeated.
  EXPECT_EQ(update::update_status_json(), stale);
}

TEST_F(UpdateFixture, ACheckDuringAnotherWaitsForItAndFetchesNothing) {
  rel.answer("/download/pkg-0.3.61.zip", 200, package);
  publish(release());
  // Holding the manifest answer keeps the first check in progress while the second thread starts.
  rel.hold("/download/stable.json");
  json first, second;
  std::thread a([&] { first = update::check_and_stage_update(); });
  // Must come before the second thread starts, or either thread could be the one that does the
  // download.
  rel.wait_held();
  std::thread b([&] { second = update::check_and_stage_update(); });
  rel.release_hold();
  a.join();
  b.join();
  EXPECT_EQ(first["status"], "ready_to_install");
  EXPECT_EQ(second, first);
  // Had the second run beside the first, its prune would have taken the first one's download.
  EXPECT_EQ(rel.log(), (std::vector<std::string>{"/download/stable.json", "/download/pkg-0.3.61.zip"}));
  EXPECT_EQ(read_text(first["staged_path"].get<std::string>()), package);
}

TEST_F(UpdateFixture, DownloadFailuresLeaveNoVersionFolder) {
  // The manifest names a port where nothing listens. The check then finds the package at the same
  // path and query on the portal, and the staged file name drops the query.
  const int dead = qyx::testing::free_port();
  json absolute = release();
  absolute["download_url"] = "http://127.0.0.1:" + std::to_string(dead) + "/files/pkg.zip?t=1";
  rel.answer("/files/pkg.zip", 200, package);
  publish(absolute);
  json view = update::check_and_stage_update();
  EXPECT_EQ(view["status"], "ready_to_install") << view.dump();
  EXPECT_TRUE(view["staged_path"].get<std::string>().ends_with("/0.3.61/pkg.zip"));
  EXPECT_EQ(rel.log().back(), "/files/pkg.zip?t=1");

  json both404 = release();
  // This address is the portal's own, and no answer is registered for the path, so both attempts
  // end in 404.
  both404["download_url"] = rel.base() + "/gone/pkg.zip";
  json nourl = release();
  nourl.erase("download_url");
  json mismatch = release();
  // 64 hex digits pass the format check, so the package is downloaded and rejected by comparing
  // its real hash.
  mismatch["sha256"] = std::string(64, 'a');
  mismatch["download_url"] = "/files/pkg.zip";
  struct Case {
    json latest;
    std::string error;
  } cases[] = {
      {both404, "не удалось скачать релиз: скачивание " + rel.base() + "/gone/pkg.zip: HTTP 404 Not Found"},
      {nourl, "в манифесте нет download_url"},
      {mismatch, "sha256 не совпал: ожидали " + std::string(64, 'a') + ", получили " + package_sha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The download above left 0.3.61 ready to install; without clearing it, the first failing case
    // would never reach the server.
    update::clear_update_status_for_tests();
    publish(c.latest);
    json v = update::check_and_stage_update();
    EXPECT_EQ(v["status"], "error");
    EXPECT_EQ(v["version"], "0.3.61");
    EXPECT_EQ(v["error"], c.error);
    // The status route, read later, still names the reason.
    EXPECT_EQ(update::update_status_json()["error"], c.error);
    EXPECT_EQ(v["staged_path"], "");
    EXPECT_NE(log().find("[WARN] update download 0.3.61: " + c.error), std::string::npos);
    EXPECT_FALSE(fs::exists(updates() / "0.3.61"));
  }

  // From the updates folder, the version "../x" would lead to h/x. This file shows that nothing
  // outside was touched.
  write_text(t / "h/x/keep.txt", "k");
  // Path parts are refused, and so is a version of 65 characters (4 + 61). They are reported as if
  // the version were missing.
  for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string(".."), "0.4." + std::string(61, '9')}) {
    SCOPED_TRACE(bad);
    publish(release(bad));
    EXPECT_EQ(update::check_and_stage_update()["error"], "в latest нет version");
    EXPECT_TRUE(fs::exists(t / "h/x/keep.txt"));
  }
}

TEST_F(UpdateFixture, AStopEndsADownloadAndLeavesNoPartialFile) {
  json r = release();
  r["download_url"] = "/slow/pkg.zip";
  publish(r);
  std::stop_source stop;
  json view;
  std::thread check([&] { view = update::check_and_stage_update(stop.get_token()); });
  const fs::path part = updates() / "0.3.61/pkg.zip.part";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  // On an error file_size returns the largest value, not 0, so ec has to be tested too. The loop
  // ends once the partial file exists and holds some bytes, which proves the stop arrives in
  // mid-download.
  while (fs::file_size(part, ec) == 0 || ec) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download never started";
    std::this_thread::yield();
  }
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  check.join();
  // The time includes the join, so the download has to react to the token rather than run to its
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  EXPECT_EQ(view["status"], "error");
  EXPECT_FALSE(fs::exists(updates() / "0.3.61"));
}

TEST_F(UpdateFixture, TheReleaseAwaitingItsRestartIsNotDownloadedAgain) {
  rel.answer("/download/pkg-0.3.61.zip", 200, package);
  publish(release());
  // As after an apply: 0.3.61 is installed but not yet restarted into, so the check reads the
  // manifest and stops there.
  ASSERT_TRUE(update::write_update_state(json{{"pending_version", "0.3.61"}}));
  rel.clear_log();
  json view = update::check_and_stage_update();
  EXPECT_NE(view["status"], "ready_to_install");
  EXPECT_EQ(rel.log(), std::vector<std::string>{"/download/stable.json"});
  // The state file still names 0.3.61; 0.3.62 is known as applied only through this status.
  update::set_update_status(json{{"status", "applied"}, {"version", "0.3.62"}});
  publish(release("0.3.62"));
  EXPECT_EQ(update::check_and_stage_update()["status"], "applied");
  EXPECT_FALSE(fs::exists(updates() / "0.3.62"));
}

// The updater compares with the build's own version: a build of 0.3.61 finds 0.3.61 nothing new.
// A release rolled back here is not fetched or offered again; a newer one is.
TEST_F(UpdateFixture, TheBuildsVersionIsTheRunningOneAndARolledBackReleaseIsNotOfferedAgain) {
  EXPECT_EQ(update::update_status_json()["current"], qyx::kVersion);
  rel.answer("/download/pkg-0.3.61.zip", 200, package);
  publish(release("0.3.61"));
  update::set_running_version_for_tests("0.3.61");
  json view = update::check_and_stage_update();
  // Reset before the rollback part. With 0.3.61 still the running version, that release would be
  // refused as not newer and the rollback rule would go untested.
  update::set_running_version_for_tests("");
  EXPECT_EQ(view["status"], "up_to_date") << view.dump();
  EXPECT_EQ(view["current"], "0.3.61");
  EXPECT_EQ(rel.log(), std::vector<std::string>{"/download/stable.json"});

  ASSERT_TRUE(update::write_update_state(json{{"rolled_back_from", "0.3.61"}, {"pending_version", ""}}));
  rel.clear_log();
  view = update::check_and_stage_update();
  EXPECT_EQ(view["status"], "up_to_date") << view.dump();
  EXPECT_EQ(view["version"], "");
  EXPECT_EQ(view["rolled_back_from"], "0.3.61");
  EXPECT_EQ(rel.log(), std::vector<std::string>{"/download/stable.json"});
  EXPECT_FALSE(fs::exists(updates() / "0.3.61"));

  json newer = release("0.3.62");
  publish(newer);
  EXPECT_EQ(update::check_and_stage_update()["status"], "ready_to_install");
}

TEST_F(UpdateFixture, FreshStatusAndPrune) {
  // The whole object is compared, so a key added to the idle status fails here until it is listed.
  EXPECT_EQ(update::update_status_json(),
            json::parse(R"({"applied_at":0,"auto_apply":false,"channel":"stable","checked_at":0,"current":"0.3.60",
                            "error":"","notes":"","rolled_back_from":"","size_bytes":0,"status":"idle","version":""})"));
  fs::create_directories(updates() / "1.2.3");
  write_text(updates() / "1.2.3/a.part", "p");
  fs::create_directories(updates() / "1.2.2");
  fs::create_directories(updates() / "tmp");
  write_text(updates() / "x.part", "p");
  write_text(updates() / "notes.txt", "n");
  // The target doesn't exist, so the check below uses is_symlink: exists would follow the link and
  // report false.
  fs::create_directory_symlink(t / "h/elsewhere", updates() / "link");
  // The three are 1.2.2, tmp and x.part. The kept version, its own partial file, plain files and
  // links stay.
  EXPECT_EQ(update::prune_update_dir("1.2.3"), 3u);
  EXPECT_TRUE(fs::exists(updates() / "1.2.3/a.part"));
  EXPECT_TRUE(fs::exists(updates() / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(updates() / "link"));
  // With no version to keep, the 1.2.3 folder goes as well.
  EXPECT_EQ(update::prune_update_dir(), 1u);
}

TEST_F(UpdateFixture, StateReadsNonObjectsAsEmptyAndConcurrentChangesKeepEveryKey) {
  // The first text is valid JSON but no object, the second isn't JSON; both must read as an empty
  // state.
  for (const char* text : {"5", "{not json"}) {
    write_text(t / "h/update-state.json", text);
    EXPECT_EQ(update::read_update_state(), json::object());
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(update::change_update_state([&](json& s) {
          // Keys run from k0_0 to k3_24, so 4 threads with 25 changes make 100. A change that
          // overwrote another thread's would leave fewer.
          s["k" + std::to_string(w) + "_" + std::to_string(i)] = i;
          return true;
        }));
    });
  for (auto& th : writers) th.join();
  EXPECT_EQ(update::read_update_state().size(), 100u);
}

}  // namespace
