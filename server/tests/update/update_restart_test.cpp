/*
 * Checks the restart that follows an update: who may ask for it, what the helper script does, and
 * how leftover helper folders are cleared. The restart tests call restart_after_update with a peer
 * address, the server's path, the client's process id and the server's. An accepted call writes a
 * script into a private folder under TMPDIR, which kills both processes, starts the client found
 * beside the server and deletes that folder. TMPDIR points into the test's own home, so an empty
 * folder there proves that a refusal wrote nothing.
 */
#include "update/update_restart.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/startup_tasks.hpp"
#include "common/proc/process.hpp"
#include "store/chat_store.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "update/update_state.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempHome;
using qyx::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(UpdateRestart, PeerAndClientPidRules) {
  // The whole 127 range and ::1 count as loopback. The IPv4-mapped form and the name localhost
  // don't, even though they can mean the same machine.
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.255.1.9", "::1"}) EXPECT_TRUE(update::is_loopback_peer(ip)) << ip;
  for (const char* ip : {"192.168.1.5", "10.0.0.1", "::ffff:127.0.0.1", "::", "", "localhost", "128.0.0.1"})
    EXPECT_FALSE(update::is_loopback_peer(ip)) << ip;

  // A plus sign and leading zeros are accepted. The largest value is 4294967295, the top of 32
  // bits; one more is refused, as are 0 and surrounding spaces, which aren't trimmed.
  EXPECT_EQ(update::parse_client_pid("+0012"), 12u);
  EXPECT_EQ(update::parse_client_pid("4294967295"), 4294967295u);
  for (const std::optional<std::string>& bad : std::vector<std::optional<std::string>>{
           std::nullopt, "", "-1", "abc", "4294967296", "+", " 12", "12 ", "0"})
    EXPECT_EQ(update::parse_client_pid(bad), std::nullopt) << bad.value_or("(unset)");

  // An apostrophe inside a single-quoted shell word has to close the quote, add an escaped one and
  // reopen it: it's becomes 'it'\''s'. Without that the script would break on such a path.
  EXPECT_EQ(update::restart_script(12, 345, "/opt/my app/it's/qyx-client", "/tmp/it's/qyx-update-restart-0a"),
            "#!/bin/sh\nsleep 2\nkill -9 12 >/dev/null 2>&1\nkill -9 345 >/dev/null 2>&1\nsleep 1\n"
            "'/opt/my app/it'\\''s/qyx-client' &\n"
            "rm -rf -- '/tmp/it'\\''s/qyx-update-restart-0a'\n");
}

struct RestartFixture : ::testing::Test {
  TempHome t;
  // The space and the apostrophe make the tests that start the helper depend on the script's
  // quoting.
  fs::path app = t / "my app's";
  fs::path exe = app / "qyx-server";
  fs::path tmp = t / "tmp";

  void SetUp() override {
    t.env.set("TMPDIR", tmp.string());
    t.env.unset("QYX_DIAG_LOG");
    fs::create_directories(tmp);
    fs::create_directories(app);
    // Never run here: its path only tells the restart where to look for qyx-client.
    write_text(exe, "server");
  }
  // A client that leaves a marker with its working folder.
  void make_client() {
    const std::string marker = (t / "marker").string();
    // Written under another name and then moved, so a test that sees the marker can read it whole.
    write_text(app / "qyx-client", "#!/bin/sh\npwd > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" + marker + "'\n");
    fs::permissions(app / "qyx-client", fs::perms::owner_all);
  }
  std::string log() const { return read_text(t / "h/data/logs/server.log"); }
  bool tmp_empty() const { return fs::is_empty(tmp); }
};

TEST_F(RestartFixture, RefusalsWriteNothingAndLogNothing) {
  make_client();
  struct Case {
    std::string peer;
    std::optional<std::string> pid;
    bool client = true;
    std::string error;
  } cases[] = {
      {"127.0.0.1", std::nullopt, true, "нет PID клиента (QYX_CLIENT_PID)"},
      {"127.0.0.1", "", true, "нет PID клиента (QYX_CLIENT_PID)"},
      {"127.0.0.1", "-1", true, "нет PID клиента (QYX_CLIENT_PID)"},
      {"127.0.0.1", "abc", true, "нет PID клиента (QYX_CLIENT_PID)"},
      {"127.0.0.1", "4294967296", true, "нет PID клиента (QYX_CLIENT_PID)"},
      {"192.168.7.7", "12", true, "restart разрешён только с loopback"},
      {"::ffff:127.0.0.1", "12", true, "restart разрешён только с loopback"},
      {"127.0.0.1", "12", false, "qyx-client не найден рядом с сервером"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + c.peer + " " + c.pid.value_or("(unset)"));
    // This case comes last because the client stays deleted for whatever follows it.
    if (!c.client) fs::remove(app / "qyx-client");
    const json answer = update::restart_after_update({c.peer, exe, c.pid, 1});
    EXPECT_EQ(answer, (json{{"error", c.error}, {"ok", false}}));
    // Kept for a page loaded later, which offers the restart again with this reason.
    EXPECT_EQ(update::update_status_json()["restart_error"], c.error);
    EXPECT_TRUE(tmp_empty());
  }
  // A missing server path is reported under its own prefix; rfind with position 0 tests the
  // beginning of the text.
  EXPECT_EQ(update::restart_after_update({"127.0.0.1", std::nullopt, "12", 1})["error"].get<std::string>().rfind("current_exe: ", 0), 0u);
  // The log may not exist at all; it is read only if it does, and then it must not mention a
  // restart.
  EXPECT_FALSE(fs::exists(t / "h/data/logs/server.log") && log().find("restart") != std::string::npos);
}

TEST_F(RestartFixture, TheHelperEndsBothProgramsAndStartsTheClient) {
  make_client();
  // Sleeping processes stand in for the client and the server, so the helper's kill -9 hits real
  // process ids without ending the test.
  auto sleeper = [] {
    proc::SpawnOptions o;
    o.argv = {"sleep", "60"};
    return std::move(*proc::Child::spawn(o));
  };
  auto fake_client = sleeper();
  auto fake_server = sleeper();
  const json answer = update::restart_after_update(
      {"127.0.0.2", exe, "+" + std::to_string(fake_client->pid()), fake_server->pid()});
  EXPECT_EQ(answer, (json{{"restarting", true},
                          {"client_pid", fake_client->pid()},
                          {"server_pid", fake_server->pid()}}));
  EXPECT_NE(log().find("[INFO] update restart helper started"), std::string::npos);
  const json status = update::update_status_json();
  EXPECT_EQ(status["restart_error"], "");
  EXPECT_GT(status["restart_requested_at"].get<std::int64_t>(), 0);

  // The helper's private folder and its script.
  ASSERT_FALSE(tmp_empty());
  // The helper's folder is the only entry in this TMPDIR. The script sleeps 2 seconds and then 1
  // more before it deletes the folder, and the checks below read it in that time.
  const fs::path folder = fs::directory_iterator(tmp)->path();
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path script = folder / ("qyx-update-restart-" + std::to_string(fake_server->pid()) + ".sh");
  EXPECT_EQ(read_text(script), update::restart_script(static_cast<std::uint32_t>(fake_client->pid()),
                                                      fake_server->pid(), app / "qyx-client", folder));

  // 128 + 9 is an end by SIGKILL. A sleep that ran out by itself would return 0, and only after 60
  // seconds.
  EXPECT_EQ(fake_client->wait_for(30s), 128 + 9);
  EXPECT_EQ(fake_server->wait_for(30s), 128 + 9);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(t / "marker") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The client starts in the install folder.
  EXPECT_EQ(read_text(t / "marker"), app.string() + "\n");
  // The helper leaves nothing behind.
  while (fs::exists(folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(tmp_empty());
}

TEST_F(RestartFixture, TheStartRemovesOnlyOldHelperFolders) {
  const auto old = fs::file_time_type::clock::now() - 2h;
  const auto recent = fs::file_time_type::clock::now() - 10min;
  const fs::path outside = t / "outside";
  fs::create_directories(outside / "keep");
  // The link's target is old as well, so its age can't be what saves the link from the prune.
  fs::last_write_time(outside, old);
  // A folder is removed if its name is the prefix plus 16 lowercase hex digits and it is old: 2
  // hours is enough, 10 minutes isn't.
  struct Entry {
    std::string name;
    enum { Folder, File, Link } kind;
    bool aged;
    bool removed;
  } entries[] = {
      {"qyx-update-restart-0123456789abcdef", Entry::Folder, true, true},   // a helper that was ended
      {"qyx-update-restart-fedcba9876543210", Entry::Folder, true, true},
      {"qyx-update-restart-00000000000000ff", Entry::Folder, false, false},  // perhaps still running
      {"qyx-update-restart-1111111111111111", Entry::File, true, false},
      {"qyx-update-restart-2222222222222222", Entry::Link, true, false},
      {"qyx-update-restart-0123456789ABCDEF", Entry::Folder, true, false},  // not a name we give
      {"qyx-update-restart-0123", Entry::Folder, true, false},
      {"qyx-plugin-0123456789abcdef", Entry::Folder, true, false},
  };
  for (const auto& e : entries) {
    const fs::path p = tmp / e.name;
    if (e.kind == Entry::Folder) {
      write_text(p / ("qyx-update-restart-" + std::to_string(::getpid()) + ".sh"), "#!/bin/sh\n");
      // The script is old in the recent folder too, and that folder is kept: the folder's own time
      // decides.
      fs::last_write_time(p / ("qyx-update-restart-" + std::to_string(::getpid()) + ".sh"), old);
    } else if (e.kind == Entry::File) {
      write_text(p, "x");
    } else {
      fs::create_directory_symlink(outside, p);
    }
    // Set last, because creating the script inside updates the folder's time. The link is left
    // out, since last_write_time would follow it and change the target.
    if (e.kind != Entry::Link) fs::last_write_time(p, e.aged ? old : recent);
  }
  EXPECT_EQ(update::prune_restart_helpers(), 2u);
  // symlink_status looks at the entry itself, so the link is checked rather than the folder it
  // points to.
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(tmp / e.name)), !e.removed) << e.name;
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_EQ(update::prune_restart_helpers(), 0u);
  // The server's start runs the prune and says what it removed.
  fs::create_directories(tmp / "qyx-update-restart-abababababababab");
  fs::last_write_time(tmp / "qyx-update-restart-abababababababab", old);
  auto store = store::open_chat_store(t / "d");
  ASSERT_TRUE(store) << store.error();
  app::run_startup_passes(**store);
  EXPECT_FALSE(fs::exists(tmp / "qyx-update-restart-abababababababab"));
  EXPECT_NE(log().find("[INFO] update restart: removed 1 leftover helper folder(s)"), std::string::npos) << log();
  // A missing temporary folder is nothing to prune.
  t.env.set("TMPDIR", (t / "none").string());
  EXPECT_EQ(update::prune_restart_helpers(), 0u);
}

}  // namespace
