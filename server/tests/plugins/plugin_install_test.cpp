// Installing plugins into a real temporary data folder: from folders (copy and link), from zip
// archives served by python's HTTP server with digests and openssl-made Ed25519 signatures, and
// the registrations sent through a scripted hub.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "common/core/digest.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/platform/temp_files.hpp"
#include "common/proc/process.hpp"
#include "hub/client_hub.hpp"
#include "plugins/daemons.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_manager.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/plugin_zip_server.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
// The user, who has answered the question on an unchecked link.
constexpr InstallRequester kUserConsent{false, true};
using namespace std::chrono_literals;

// Has one tool, one MCP server and one local tool, so a single install exercises each kind of
// registration. Tests that need another state change a copy of it.
const json kDemo = {{"id", "demo"},
                    {"name", "Demo"},
                    {"enabled", false},
                    {"tools", {{{"name", "run me"}, {"command", "echo"}}}},
                    {"mcp", {{{"name", "srv"}, {"command", "node"}, {"args", {"a.js"}}, {"env", {{"K", "v"}}}}}},
                    {"local_tools", {{{"name", "lt"}, {"description", "d"}, {"command", "dir"}}}}};

// Gives each test its own data folder and, inside it, its own TMPDIR, so that leftovers of an
// install can be looked for without meeting files of other programs. data is declared first
// because the variables after it take their paths from it, and for the same reason it is destroyed
// last.
struct Install : ::testing::Test {
  testing::TempDir data;
  testing::ScopedEnv home{"QYX_HOME", nullptr};
  testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  testing::ScopedEnv tmp{"TMPDIR", (data.path() / "tmp").c_str()};
  Install() { fs::create_directories(data.path() / "tmp"); }
  // The bundle lies beside the plugins folder and not in it, because an install refuses a source
  // that overlaps its destination.
  fs::path bundle(const json& manifest, const std::string& name = "src") {
    const auto d = data.path() / name;
    testing::write_text(d / "plugin.json", manifest.dump());
    testing::write_text(d / "bin" / "tool.sh", "echo hi\n");
    return d;
  }
  fs::path dest(const std::string& id) const { return data.path() / "plugins" / id; }
  std::vector<json> audit() const { return read_plugin_audit(100); }
};

TEST_F(Install, CopyRegistersThroughTheHub) {
  auto hub = std::make_shared<testing::ScriptedHub>();
  hub->answer("local_mcp_add", json{{"ok", true}});
  hub->answer("local_tool_install", json{{"installed", 1}});
  // A folder is no download, so the digest and signature texts are not checked; with these values
  // a check would fail the install.
  auto r = install_plugin_from_url(bundle(kDemo).string(), "ignored", "ignored", false, hub, kUserConsent);
  ASSERT_TRUE(r) << r.error();
  // Each registration is reported as Ok or Err around the hub's reply. The tool names include the
  // local tool lt, and daemon_pid is null because the manifest declares no daemon.
  EXPECT_EQ(*r, (json{{"daemon_pid", nullptr},
                      {"id", "demo"},
                      {"link", false},
                      {"local_tools", {{{"Ok", {{"installed", 1}}}}}},
                      {"mcp", {{{"name", "srv"}, {"result", {{"Ok", {{"ok", true}}}}}}}},
                      {"note", kInstallNote},
                      {"ok", true},
                      {"path", dest("demo").string()},
                      {"tools", {"plugin_demo__run_me", "plugin_demo__lt"}}}));
  // The source manifest says false; an install by the user switches the installed copy on.
  EXPECT_EQ(load_plugin_manifest(dest("demo"))->enabled, true);
  EXPECT_TRUE(fs::exists(dest("demo") / "bin" / "tool.sh"));
  EXPECT_EQ(load_active_plugins(), std::vector<std::string>{"demo"});
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit()[0]["event"], "install");
  EXPECT_EQ(audit()[0]["detail"], "copy");

  const auto jobs = hub->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].kind, "local_mcp_add");
  EXPECT_EQ(jobs[0].limit_secs, 900u);
  // The job carries a full server record: headers, transport and url are filled in empty though
  // the manifest has none of them, and plugin ties the server to its owner.
  EXPECT_EQ(jobs[0].args, (json{{"args", {"a.js"}}, {"command", "node"}, {"enabled", true}, {"env", {{"K", "v"}}},
                                {"headers", json::object()}, {"name", "srv"}, {"plugin", "demo"}, {"transport", ""},
                                {"url", ""}}));
  EXPECT_EQ(jobs[1].kind, "local_tool_install");
  // The manifest's short entry is expanded into a whole tool definition, with kind cmd and a null
  // working folder, and wrapped as one file of the plugin.
  EXPECT_EQ(jobs[1].args, (json{{"files",
                                 {{{"name", "lt"},
                                   {"tool", {{"command", "dir"}, {"cwd", nullptr}, {"description", "d"}, {"kind", "cmd"},
                                             {"name", "lt"}}}}}},
                                {"plugin", "demo"}}));
}

TEST_F(Install, WithoutAClientEveryRegistrationFailsAndTheInstallStands) {
  auto r = install_plugin_bundle(bundle(kDemo), false, nullptr);
  ASSERT_TRUE(r) << r.error();
  const json err = {{"Err", hub::kNoClientText}};
  EXPECT_EQ((*r)["mcp"], (json{{{"name", "srv"}, {"result", err}}}));
  EXPECT_EQ((*r)["local_tools"], json::array({err}));
  // The files are in place whatever the registrations gave, so failures show per entry and do not
  // turn the whole result into an error.
  EXPECT_EQ((*r)["ok"], true);

  // The real hub with nobody connected says the same.
  auto real = std::make_shared<hub::ClientHub>(std::make_shared<hub::ClientRegistry>());
  // Runs over the plugin installed above, so it also goes through the replacement of an existing
  // folder.
  r = install_plugin_bundle(bundle(kDemo), false, real);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["mcp"], (json{{{"name", "srv"}, {"result", err}}}));
  EXPECT_EQ((*r)["local_tools"], json::array({err}));
}

TEST_F(Install, LinkReinstallAndOverlap) {
  json on = kDemo;
  on["enabled"] = true;
  const auto src = bundle(on);
  auto hub = std::make_shared<testing::ScriptedHub>();
  auto r = install_plugin_bundle(src, true, hub);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["link"], true);
  // The link is a text file holding the canonical path of the source, so it does not depend on how
  // the caller spelled that path.
  EXPECT_EQ(core::read_file(dest("demo") / ".source"), fs::canonical(src).string());
  EXPECT_EQ(audit().back()["detail"], "link");
  json edited = on;
  edited["name"] = "Edited";
  // Only the source is edited. The new name must show without a reinstall, because a linked plugin
  // is read from there.
  testing::write_text(src / "plugin.json", edited.dump());
  EXPECT_EQ(plugins_to_json()[0]["name"], "Edited");

  // Reinstalled as a copy: the old folder goes whole.
  testing::write_text(dest("demo") / ".inject-token", "old");
  ASSERT_TRUE(install_plugin_bundle(src, false, hub));
  EXPECT_FALSE(fs::exists(dest("demo") / ".inject-token"));
  EXPECT_FALSE(fs::exists(dest("demo") / ".source"));

  // The destination itself, a folder inside it, and a folder holding it are refused untouched.
  fs::create_directories(dest("demo") / "inner");
  testing::write_text(dest("demo") / "inner" / "plugin.json", on.dump());
  // An install replaces the destination folder, so a source at or inside it would be lost together
  // with the old version.
  for (const fs::path& bad : {dest("demo"), dest("demo") / "inner"}) {
    auto refused = install_plugin_bundle(bad, false, hub);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "bundle " + bad.string() + ": источник и папка плагина пересекаются");
  }
  // Here the source holds the destination, so a copy would take in its own result.
  testing::write_text(data.path() / "plugin.json", on.dump());
  auto holder = install_plugin_bundle(data.path(), false, hub);
  ASSERT_FALSE(holder);
  EXPECT_TRUE(fs::exists(dest("demo") / "bin" / "tool.sh"));
  // The two entries are the link and the copy made above.
  EXPECT_EQ(audit().size(), 2u) << "refusals are not audited";

  // A disabled linked bundle stays off: registered nowhere, no daemon.
  hub = std::make_shared<testing::ScriptedHub>();
  json off = on;
  off["id"] = "off";
  off["enabled"] = false;
  // Declares a daemon with a real command, so that the disabled state is what keeps the pid null
  // below.
  off["daemon"] = {{"command", "sleep"}, {"args", {"100"}}};
  auto linked_off = install_plugin_bundle(bundle(off, "offsrc"), true, hub);
  ASSERT_TRUE(linked_off) << linked_off.error();
  EXPECT_EQ((*linked_off)["daemon_pid"], nullptr);
  EXPECT_EQ((*linked_off)["mcp"], json::array());
  EXPECT_TRUE(hub->jobs().empty());
  // The list leaves a disabled plugin out instead of showing it as switched off.
  for (const auto& p : plugins_to_json()) EXPECT_NE(p["id"], "off");
}

TEST_F(Install, FolderFailures) {
  // The part after the prefix is left open, so just the start of the text is compared.
  EXPECT_EQ(install_plugin_bundle(data.path() / "none", false, nullptr).error().rfind("bundle " + (data.path() / "none").string() + ": ", 0), 0u);
  testing::write_text(data.path() / "broken" / "plugin.json", "{\"id\":");
  EXPECT_EQ(install_plugin_bundle(data.path() / "broken", false, nullptr).error(), "bundle: нет корректного plugin.json");
  // A scheme in capitals is no download.
  EXPECT_EQ(install_plugin_from_url("HTTP://127.0.0.1:1/x.zip", "", "", false, nullptr, kUserConsent).error().rfind("bundle HTTP://", 0), 0u);
}

TEST_F(Install, ConcurrentInstallsOfOneIdLeaveOneWholeFolder) {
  json big = kDemo;
  // Without servers and local tools there is nothing to register, which leaves the folders as the
  // thing the threads compete for.
  big["mcp"] = json::array();
  big["local_tools"] = json::array();
  const auto a = bundle(big, "a"), b = bundle(big, "b");
  // Files of one bundle hold the letter a and those of the other b under equal names, so a mixture
  // of the two shows in the contents.
  for (int i = 0; i < 50; ++i) testing::write_text(a / "files" / std::to_string(i), std::string(1000, 'a'));
  for (int i = 0; i < 50; ++i) testing::write_text(b / "files" / std::to_string(i), std::string(1000, 'b'));
  std::vector<std::thread> threads;
  // Threads 1 and 3 install bundle a, threads 0 and 2 bundle b.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(install_plugin_bundle(i % 2 ? a : b, false, nullptr)); });
  for (auto& t : threads) t.join();
  const std::string first = *core::read_file(dest("demo") / "files" / "0");
  // Which bundle ends up in place is left open, but the one that gave file 0 must have given the
  // other files too.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*core::read_file(dest("demo") / "files" / std::to_string(i)), first);
}

// An install killed at each of its steps, then the start's recovery: the plugin is its complete
// old or complete new version, listed as that, active, with its daemon started from it.
TEST_F(Install, AKillAtEachStepLeavesTheCompleteOldOrNewVersion) {
  struct Step {
    const char* point;  // empty: not killed
    // Tells which version must stand after recovery. A kill right after the copying leaves the old
    // one; from plugin_install_ready on, recovery has to complete the new one, even when the old
    // folder has already been moved away.
    bool new_after;
  } steps[] = {
      {"plugin_install_copied", false}, {"plugin_install_ready", true},    {"plugin_install_old_moved", true},
      {"plugin_install_swapped", true}, {"plugin_install_recorded", true}, {"", true},
  };
  constexpr int kRounds = 10;
  constexpr int kFiles = 40;
  const auto version_of = [&](const std::string& v) {
    json m = kDemo;
    m["version"] = v;
    m["enabled"] = true;
    m["mcp"] = json::array();
    m["local_tools"] = json::array();
    // The daemon writes the version it was started from, so the test sees which one runs.
    m["daemon"] = {{"command", "/bin/sh"}, {"args", {"-c", "cat version > \"$QYX_DATA_DIR/daemon-ran\"; sleep 60"}}};
    const auto src = data.path() / ("src-" + v);
    testing::write_text(src / "plugin.json", m.dump());
    testing::write_text(src / "version", v);
    // The contents start with the version, so a folder that mixes two versions can be told from a
    // complete one.
    for (int i = 0; i < kFiles; ++i) testing::write_text(src / "files" / std::to_string(i), v + std::string(4000, 'x'));
    return src;
  };
  const auto old_src = version_of("1.0.0"), new_src = version_of("2.0.0");
  // True when the 40 files and the version file all carry v. A file that cannot be read compares
  // unequal, so a missing one counts as incomplete.
  const auto complete = [&](const std::string& v) {
    for (int i = 0; i < kFiles; ++i)
      if (core::read_file(dest("demo") / "files" / std::to_string(i)) != v + std::string(4000, 'x')) return false;
    return core::read_file(dest("demo") / "version") == v;
  };
  std::string table = "step | rounds | old | new | half\n";
  for (const Step& step : steps) {
    int olds = 0, news = 0, halves = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(step.point) + " round " + std::to_string(round));
      // Wipes the plugins folder of the round before; the audit count below relies on starting
      // from zero.
      fs::remove_all(data.path() / "plugins");
      ASSERT_TRUE(install_plugin_bundle(old_src, false, nullptr));
      // Stopped before the fork, so that neither process goes on with the daemon of this first
      // install.
      plugin_daemon_stop("demo");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Set in the child alone, so the recovery in the parent and the later rounds run without
        // the fault point.
        if (*step.point) ::setenv("QYX_FAULT_POINTS", (std::string(step.point) + "=kill").c_str(), 1);
        auto r = install_plugin_bundle(new_src, false, nullptr);
        // Reached when no fault point has ended the child. It then leaves through _exit, which
        // skips the exit handlers and the destructors of static objects that the child inherited
        // from the test program.
        plugin_daemon_stop("demo");
        ::_exit(r ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // A fault point ends the child with exit status 137, which is 128 plus the number of
      // SIGKILL, and not by a real signal. That is why WIFEXITED is expected to hold in both
      // cases.
      EXPECT_EQ(WEXITSTATUS(status), *step.point ? 137 : 0);

      recover_plugin_installs();  // the next start
      const bool is_old = complete("1.0.0"), is_new = complete("2.0.0");
      olds += is_old;
      news += is_new;
      // Neither version is complete, which is the outcome that must not happen at any step.
      halves += !is_old && !is_new;
      EXPECT_EQ(is_new, step.new_after);
      const json listed = plugins_to_json();
      ASSERT_EQ(listed.size(), 1u) << listed.dump();
      EXPECT_EQ(listed[0]["version"], is_new ? "2.0.0" : "1.0.0");
      EXPECT_EQ(listed[0]["active"], true);
      EXPECT_EQ(load_active_plugins(), std::vector<std::string>{"demo"});
      // Once recovery is done, no entry with a leading dot may be left beside the plugin.
      for (const auto& e : fs::directory_iterator(data.path() / "plugins"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
      int installs = 0;
      for (const json& a : audit()) installs += a["event"] == "install";
      // One event comes from the setup install of 1.0.0, the second from 2.0.0.
      EXPECT_EQ(installs, is_new ? 2 : 1);  // audited once the new version is in place
      // The start's daemon runs from the installed version.
      fs::remove(data.path() / "daemon-ran");
      auto found = discover_plugins();
      ASSERT_EQ(found.size(), 1u);
      ASSERT_TRUE(plugin_daemon_start(found[0].manifest, found[0].dir));
      // Both version texts are five characters long. The shell creates the file empty before cat
      // fills it, so waiting for size 5 avoids reading it too early; the file of an earlier daemon
      // was removed above.
      ASSERT_TRUE(testing::poll_until([&] { return core::read_file(data.path() / "daemon-ran").value_or("").size() == 5; }));
      EXPECT_EQ(core::read_file(data.path() / "daemon-ran"), is_new ? "2.0.0" : "1.0.0");
      // Ends the sleeping daemon before the next round deletes the folder it was started from.
      plugin_daemon_stop("demo");
    }
    EXPECT_EQ(halves, 0);
    table += std::string(*step.point ? step.point : "(not killed)") + " | " + std::to_string(kRounds) + " | " +
             std::to_string(olds) + " | " + std::to_string(news) + " | " + std::to_string(halves) + "\n";
  }
  std::cout << table;
}

// ---- downloads

using testing::ZipServer;

// A command that cannot be started gives an empty string and the exit status is not looked at, so
// callers have to check the output itself, as the signature test does with its sizes.
std::string sh(const std::string& cmd) {
  proc::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", cmd};
  auto c = proc::Child::spawn(o);
  if (!c) return {};
  (*c)->wait_for(30s);
  return (*c)->out();
}

// Adds to Install a local HTTP server that serves the archives in zips. The server is made in
// SetUp because a fatal ASSERT cannot be used in a constructor, and its folder is created first.
struct Download : Install {
  fs::path zips = data.path() / "zips";
  std::unique_ptr<ZipServer> server;
  void SetUp() override {
    fs::create_directories(zips);
    server = std::make_unique<ZipServer>(zips);
    ASSERT_GT(server->port, 0);
  }
  // Computed from the served file itself, so the tests need no fixed checksums.
  std::string digest(const std::string& name) { return *core::sha256_file_hex(zips / name); }
  // TMPDIR belongs to this fixture alone, so an entry found here was left by the code under test.
  std::vector<fs::path> temp_left() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data.path() / "tmp")) out.push_back(e.path());
    return out;
  }
};

TEST_F(Download, DigestsArchivesAndTheirShapes) {
  const std::string d = digest("ok.zip");
  std::string upper = d;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Capitals and a trailing line end do not change which digest is meant, so both forms must be
  // accepted.
  for (const std::string& want : {upper, d + "\n"}) {
    auto r = install_plugin_from_url(server->url("/ok.zip"), want, "", false, nullptr, kUserConsent);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["id"], "zipped");
    EXPECT_EQ((*r)["link"], false);
  }
  EXPECT_TRUE(fs::exists(dest("zipped") / "bin" / "run.sh"));
  // Dropping the first character leaves 63 of the 64 hex digits. The error names the digest
  // computed from the download, in lower case.
  EXPECT_EQ(install_plugin_from_url(server->url("/ok.zip"), d.substr(1), "", false, nullptr, kUserConsent).error(),
            "sha256 mismatch: got " + d);

  ASSERT_TRUE(install_plugin_from_url(server->url("/nested.zip"), "", "", false, nullptr, kUserConsent));
  // The install as a whole succeeds, but evil.txt must not turn up beside the extraction folder,
  // and no entry named link may reach the plugin.
  ASSERT_TRUE(install_plugin_from_url(server->url("/evil.zip"), "", "", false, nullptr, kUserConsent));
  EXPECT_FALSE(fs::exists(data.path() / "tmp" / "evil.txt"));
  EXPECT_FALSE(fs::exists(dest("zipped") / "link"));
  EXPECT_EQ(install_plugin_from_url(server->url("/deep.zip"), "", "", false, nullptr, kUserConsent).error(), "в архиве нет plugin.json");
  EXPECT_EQ(install_plugin_from_url(server->url("/bad.zip"), "", "", false, nullptr, kUserConsent).error().rfind("zip: ", 0), 0u);
  EXPECT_EQ(install_plugin_from_url(server->url("/x.zip"), "", "", false, nullptr, kUserConsent).error(),
            "скачивание " + server->url("/x.zip") + ": HTTP 404 Not Found");
  // Successful and failed installs alike have to clear away what they downloaded and unpacked.
  EXPECT_TRUE(temp_left().empty());
}

// The model's plugin_manager cannot consent for the user: every way it installs a link's code
// (install_url, install_bundle, a registry entry) needs a digest or a signature, whatever it
// says of allow_unsigned; what it installs waits switched off, its MCP servers too.
TEST_F(Download, TheModelsLinksNeedAChecksumAndWaitSwitchedOff) {
  const std::string url = server->url("/ok.zip");
  // The registry entry has a url but no checksum, so installing by id must meet the same refusal
  // as installing by link.
  testing::write_text(data.path() / "plugins" / "registry.json", json::array({{{"id", "linked"}, {"url", url}}}).dump());
  const std::string refused =
      "архив плагина по ссылке без sha256 и без подписи — это непроверенный код: установить его можно только "
      "с подтверждением пользователя (панель «Плагины», установка по ссылке); передайте sha256 или signature";
  for (const json& args : {json{{"action", "install_url"}, {"url", url}},
                           json{{"action", "install_url"}, {"url", url}, {"allow_unsigned", true}},
                           json{{"action", "install_bundle"}, {"target", url}, {"allow_unsigned", true}},
                           json{{"action", "install"}, {"id", "linked"}}}) {
    auto r = run_plugin_manager(args, nullptr, {});
    ASSERT_FALSE(r) << args.dump() << ": " << r->dump();
    EXPECT_EQ(r.error(), refused) << args.dump();
  }
  // The refusals must come before anything reaches the plugins folder.
  EXPECT_FALSE(fs::exists(dest("zipped")));

  auto hub = std::make_shared<testing::ScriptedHub>();
  hub->answer("local_mcp_add", json{{"ok", true}});
  auto r = run_plugin_manager({{"action", "install_url"}, {"url", url}, {"sha256", digest("ok.zip")}}, hub, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["enabled"], false);
  EXPECT_EQ(load_plugin_manifest(dest("zipped"))->enabled, false);
  // A bundle with MCP servers and local tools: the servers are added switched off, nothing runs.
  auto b = run_plugin_manager({{"action", "install_bundle"}, {"target", bundle(kDemo).string()}}, hub, {});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(load_plugin_manifest(dest("demo"))->enabled, false);
  const auto jobs = hub->jobs();
  // One job for both installs together. If the local tool were registered too, a
  // local_tool_install job would follow, as in the copy test.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, "local_mcp_add");
  EXPECT_EQ(jobs[0].args["enabled"], false);
  EXPECT_EQ((*b)["user_action"],
            "установлен выключенным: включит его пользователь (панель «Плагины» или кнопка на этой карточке); до "
            "этого его локальные инструменты не установлены, MCP-серверы выключены, daemon не запущен");
}

TEST_F(Download, SignaturesAndKeys) {
  const auto key = data.path() / "key.pem";
  sh("openssl genpkey -algorithm ed25519 -out '" + key.string() + "'");
  // The DER form of an Ed25519 public key is a short header followed by the 32 key bytes, so tail
  // keeps just the raw key.
  const std::string pub = sh("openssl pkey -in '" + key.string() + "' -pubout -outform DER | tail -c 32 | base64 -w0");
  // -rawin makes openssl sign the file itself and not take it for a finished digest.
  const std::string sig = sh("openssl pkeyutl -sign -rawin -inkey '" + key.string() + "' -in '" + (zips / "ok.zip").string() +
                             "' | base64 -w0");
  // In base64, 32 bytes give 44 characters and 64 bytes give 88, so the sizes also show that the
  // openssl commands worked.
  ASSERT_EQ(pub.size(), 44u);
  ASSERT_EQ(sig.size(), 88u);
  std::string flipped = sig;
  // Swaps in another valid base64 letter, so decoding still gives 64 bytes and the failure has to
  // come from the signature check.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string url = server->url("/ok.zip");
  // Folds both outcomes into one text, so that a case can be compared in a single line.
  auto run = [&](const std::string& signature) {
    auto r = install_plugin_from_url(url, "", signature, false, nullptr, kUserConsent);
    return r ? std::string("installed") : r.error();
  };
  {
    // nullptr leaves the variable unset. A signature that cannot be checked for lack of a key is
    // an error and is not passed over.
    testing::ScopedEnv none("QYX_PLUGIN_PUBKEY", nullptr);
    EXPECT_EQ(run(sig), "QYX_PLUGIN_PUBKEY не задан");
    testing::ScopedEnv req("QYX_PLUGIN_REQUIRE_SIGNATURE", "TRUE");
    EXPECT_EQ(run("").rfind("нужна подпись плагина (QYX_PLUGIN_REQUIRE_SIGNATURE=1): передайте signature", 0), 0u);
    // Replaces TRUE for the rest of the block. The value is taken without trimming, so " 1" does
    // not switch the demand on and the unsigned archive installs again.
    testing::ScopedEnv trimmed("QYX_PLUGIN_REQUIRE_SIGNATURE", " 1");
    EXPECT_EQ(run(""), "installed");
  }
  testing::ScopedEnv k("QYX_PLUGIN_PUBKEY", pub.c_str());
  EXPECT_EQ(run(""), "installed");
  // Blanks and line ends around a signature are dropped before decoding.
  EXPECT_EQ(run(" " + sig + "\n"), "installed");
  EXPECT_EQ(run(flipped), "plugin signature invalid");
  // Four base64 characters decode to three bytes, hence "got 3".
  EXPECT_EQ(run("AAAA"), "signature: signature must be 64 bytes, got 3");
  EXPECT_EQ(run("!!").rfind("signature base64: ", 0), 0u);
  {
    // 42 letters and two padding signs have the 44 characters of a proper key but decode to 31
    // bytes, so the decoded size is what must be checked.
    testing::ScopedEnv short_key("QYX_PLUGIN_PUBKEY", (std::string(42, 'A') + "==").c_str());
    EXPECT_EQ(run(sig), "pubkey: нужно 32 байта");
  }
  testing::ScopedEnv bad_key("QYX_PLUGIN_PUBKEY", "not base64!");
  EXPECT_EQ(run(sig).rfind("pubkey base64: ", 0), 0u);
  EXPECT_TRUE(temp_left().empty());
}

// Extraction folders of killed runs go at the next start; one an install still holds stays.
TEST_F(Download, StaleExtractionFoldersAreRemovedAtStart) {
  const fs::path stale = data.path() / "tmp" / "qyx-plugin-0123456789abcdef";
  testing::write_text(stale / "plugin.json", "{}");
  // This name shares the prefix but not the 16 hex digits after it, so the cleanup must leave the
  // folder alone.
  const fs::path other = data.path() / "tmp" / "qyx-plugin-notours";
  fs::create_directories(other);
  // The returned value owns its extraction folder, and keeping it alive is what makes the folder
  // count as held during the recovery.
  auto held = download_plugin(server->url("/ok.zip"), "", "");
  ASSERT_TRUE(held) << held.error();
  recover_plugin_installs();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(held->dir / "plugin.json"));
  // Copied out first, because the next line moves held away.
  const fs::path root = held->root;
  { auto gone = std::move(*held); }
  // gone took the folder over and removed it at the end of its block.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(Download, CapsAndStallsLeaveNothingBehind) {
  DownloadLimits small;
  // The closing record of a zip alone takes 22 bytes, so 16 is too small for a valid archive.
  small.body_bytes = 16;
  EXPECT_EQ(download_plugin(server->url("/ok.zip"), "", "", {}, small).error(), "скачивание " + server->url("/ok.zip") + ": слишком большой архив");
  DownloadLimits quick;
  // Limits the whole transfer, so a server that stalls cannot keep the install waiting for longer
  // than about a second.
  quick.total = 1s;
  auto stalled = download_plugin(server->url("/stall"), "", "", {}, quick);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().rfind("скачивание " + server->url("/stall") + ": ", 0), 0u) << stalled.error();
  DownloadLimits few;
  // ok.zip brings at least plugin.json and bin/run.sh, so a limit of one entry is exceeded.
  few.entries = 1;
  EXPECT_EQ(download_plugin(server->url("/ok.zip"), "", "", {}, few).error().rfind("zip entry: ", 0), 0u);
  EXPECT_TRUE(temp_left().empty());
}

}  // namespace
}  // namespace qyx::plugins
