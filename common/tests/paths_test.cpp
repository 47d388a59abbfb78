/*
 * Checks how folder lookups turn environment variables into paths, and how the ports file is read.
 * Each test works in its own TempDir, and the folder tests set the variables through ScopedEnv
 * guards, which must stay in scope while the lookup runs. Table rows pair a setting with the
 * expected path, and the streamed text names the row that failed.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/platform/paths.hpp"
#include "common/platform/ports_file.hpp"
#include "common/platform/temp_files.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;

TEST(KnownFolders, BlankVariablesCountAsUnset) {
  TempDir t;
  const std::string home = (t / "h").string();
  struct Case {
    // A null pointer leaves the variable unset, while "" and blanks set it to a value that must
    // count as unset too.
    const char* primary;  // APPDATA / LOCALAPPDATA
    const char* xdg;      // XDG_CONFIG_HOME / XDG_DATA_HOME
    std::string app, local;
  } cases[] = {
      {"/p", "/x", "/p", "/p"},
      {"", "/x", "/x", "/x"},
      {" \t", "/x", "/x", "/x"},
      {"", "", home + "/.config", home + "/.local/share"},
      {nullptr, "  ", home + "/.config", home + "/.local/share"},
  };
  // The folder h is never created here, so the fallback paths must come out without it existing.
  ScopedEnv h("HOME", home.c_str());
  for (const auto& c : cases) {
    // Both lookups get the same pair of values, so one row covers both: " \t" with "/x" must give
    // "/x" twice.
    ScopedEnv a("APPDATA", c.primary), l("LOCALAPPDATA", c.primary);
    ScopedEnv xc("XDG_CONFIG_HOME", c.xdg), xd("XDG_DATA_HOME", c.xdg);
    const std::string what = std::string(c.primary ? c.primary : "<unset>") + " / " + c.xdg;
    EXPECT_EQ(platform::app_data_dir(), std::filesystem::path(c.app)) << what;
    EXPECT_EQ(platform::local_app_data_dir(), std::filesystem::path(c.local)) << what;
  }
  // With HOME blank as well, nothing is left to build on, so the result is empty rather than a
  // relative ".config".
  ScopedEnv no_home("HOME", " "), a("APPDATA", ""), xc("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(platform::app_data_dir(), std::nullopt);
}

TEST(KnownFolders, TemporaryFolderAndPrivateWorkFolders) {
  TempDir t;
  for (const auto& [tmpdir, want] : {std::pair<const char*, std::string>{nullptr, "/tmp"}, {"  ", "/tmp"},
                                     {"/var/x", "/var/x"}}) {
    ScopedEnv e("TMPDIR", tmpdir);
    EXPECT_EQ(platform::temp_dir(), std::filesystem::path(want)) << (tmpdir ? tmpdir : "<unset>");
  }
  ScopedEnv e("TMPDIR", t.path().c_str());
  // The same prefix twice must still give two different folders.
  auto a = platform::make_private_work_dir("w-");
  auto b = platform::make_private_work_dir("w-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), t.path());
  EXPECT_TRUE(a->filename().string().starts_with("w-"));
  // The mask keeps only the nine permission bits, which must be 0700: nobody but the owner gets
  // in.
  EXPECT_EQ(std::filesystem::status(*a).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  // The parent folder does not exist, so the call must fail, with an error that names the path.
  ScopedEnv missing("TMPDIR", (t / "none").c_str());
  auto c = platform::make_private_work_dir("w-");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("none"), std::string::npos);
}

TEST(KnownFolders, DocumentsFromUserDirsFile) {
  TempDir t;
  const std::string home = (t / "h").string();
  struct Case {
    const char* what;
    const char* config_home;  // XDG_CONFIG_HOME; the file lives there, else in ~/.config
    const char* file;         // user-dirs.dirs; nullptr: none
    const char* env;          // $XDG_DOCUMENTS_DIR
    std::string want;
  } cases[] = {
      {"no file", nullptr, nullptr, nullptr, home + "/Documents"},
      {"the usual line", nullptr, "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n", nullptr,
       home + "/Документы"},
      {"braces, escapes, comments, the last line wins", nullptr,
       "XDG_DOCUMENTS_DIR=\"$HOME/old\"\n  XDG_DOCUMENTS_DIR=\"${HOME}/My \\\"Docs\\\"\" # mine\n", nullptr,
       home + "/My \"Docs\""},
      {"absolute and unquoted", nullptr, "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=/srv/docs\n", nullptr,
       "/srv/docs"},
      {"file under XDG_CONFIG_HOME", "cfg", "XDG_DOCUMENTS_DIR=\"$HOME/from-cfg\"\n", nullptr, home + "/from-cfg"},
      {"blank XDG_CONFIG_HOME means ~/.config", "", "XDG_DOCUMENTS_DIR=\"$HOME/d\"\n", nullptr, home + "/d"},
      {"relative values and $HOMEX are not paths", nullptr,
       "XDG_DOCUMENTS_DIR=\"docs\"\nXDG_DOCUMENTS_DIR=\"$HOMEX/y\"\nXDG_DOCUMENTS_DIR_OLD=\"/z\"\n", nullptr,
       home + "/Documents"},
      {"not named: the variable", nullptr, "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/env/docs", "/env/docs"},
      {"blank variable", nullptr, nullptr, " ", home + "/Documents"},
  };
  // QYX_DOCUMENTS_DIR is cleared because a value there would replace the expected path, as the
  // last check shows.
  ScopedEnv h("HOME", home.c_str()), q("QYX_DOCUMENTS_DIR", nullptr);
  for (const auto& c : cases) {
    // Without this, a row that has no file could read the one an earlier row wrote.
    std::filesystem::remove_all(t / "h");
    std::filesystem::remove_all(t / "cfg");
    std::string cfg = c.config_home && *c.config_home ? (t / c.config_home).string() : std::string();
    // Null unsets the variable, "" is passed on blank, and "cfg" becomes an absolute folder inside
    // the TempDir.
    ScopedEnv xc("XDG_CONFIG_HOME", c.config_home ? (cfg.empty() ? c.config_home : cfg.c_str()) : nullptr);
    ScopedEnv xd("XDG_DOCUMENTS_DIR", c.env);
    if (c.file) {
      auto dir = cfg.empty() ? t / "h/.config" : std::filesystem::path(cfg);
      std::filesystem::create_directories(dir);
      qyx::testing::write_text(dir / "user-dirs.dirs", c.file);
    }
    // In the escapes row, the second line becomes home plus /My "Docs", with the backslashes and
    // the trailing comment dropped.
    EXPECT_EQ(platform::documents_dir(), std::filesystem::path(c.want)) << c.what;
  }
  ScopedEnv own("QYX_DOCUMENTS_DIR", "/own");
  EXPECT_EQ(platform::documents_dir(), std::filesystem::path("/own"));
}

TEST(PortsFile, MissingOrInvalidReadsAsAnEmptyObjectAndOtherValuesAsTheyAre) {
  TempDir t;
  EXPECT_EQ(platform::read_ports_file(t.path()), nlohmann::json::object());
  qyx::testing::write_text(t / "ports.json", "{not json");
  EXPECT_EQ(platform::read_ports_file(t.path()), nlohmann::json::object());
  // Valid JSON that is not an object comes back unchanged, so callers cannot assume they can look
  // up a key.
  qyx::testing::write_text(t / "ports.json", "[1,2]");
  EXPECT_EQ(platform::read_ports_file(t.path()), nlohmann::json::array({1, 2}));
  qyx::testing::write_text(t / "ports.json", R"({"api_port": 1234, "ui_port": 5})");
  EXPECT_EQ(platform::read_ports_file(t.path())["api_port"], 1234);
}
