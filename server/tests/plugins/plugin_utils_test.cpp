// The plugin runtime utilities: inject tokens on disk, the registry search, a plugin's target
// chat, and the fixed texts of the signature check and the installer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/core/base64.hpp"
#include "plugins/plugin_utils.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the plugin helpers against a real temporary data folder and checks both what they return
// and what they leave on disk. The fixture points QYX_DATA_DIR at that folder, so a file written
// under plugins() is what the helpers then find. The token test depends on its order, because one
// id is asked for before its folder exists and again afterwards. The search and text checks work
// on values in memory and need no files.
struct PluginUtils : ::testing::Test {
  testing::TempDir data;
  testing::ScopedEnv home{"QYX_HOME", nullptr};
  // Members initialise in declaration order, so `data` must stay above this line, which reads its
  // path.
  testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  fs::path plugins() const { return data.path() / "plugins"; }
  // A failed stat gives 0, so a missing file cannot pass the 0600 check.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

bool is_token(const std::string& t) {
  return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(PluginUtils, InjectTokens) {
  // The file ends in a newline, but the token comes back without it.
  testing::write_text(plugins() / "kept" / ".inject-token", "abc123\n");
  EXPECT_EQ(plugin_inject_token("kept").value_or(""), "abc123");

  // A token file holding only spaces counts as having no token: a new one is made, and the file
  // then holds exactly that token.
  testing::write_text(plugins() / "blank" / ".inject-token", "   ");
  const auto fresh = plugin_inject_token("blank");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(is_token(*fresh)) << *fresh;
  EXPECT_EQ(testing::read_text(plugins() / "blank" / ".inject-token"), *fresh);

  // A plugin that is not installed gets no token, and nothing is made for it.
  const auto unknown = plugin_inject_token("new-one");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "плагин new-one не установлен");
  EXPECT_FALSE(fs::exists(plugins() / "new-one"));

  // The folder is what makes the plugin count as installed; the same call for "new-one" failed
  // just above without it.
  for (const char* id : {"new-one", "other", "race"}) fs::create_directories(plugins() / id);
  const auto made = plugin_inject_token("new-one");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode(plugins() / "new-one" / ".inject-token"), 0600u);
  EXPECT_EQ(plugin_inject_token("new-one").value_or(""), *made);
  EXPECT_NE(plugin_inject_token("other").value_or(""), *made);

  // First requests at the same moment get one token.
  std::string t1, t2;
  // The fallbacks differ, so two failed calls cannot pass as one shared token.
  std::thread a([&] { t1 = plugin_inject_token("race").value_or("a"); });
  std::thread b([&] { t2 = plugin_inject_token("race").value_or("b"); });
  a.join();
  b.join();
  EXPECT_EQ(t1, t2);

  // Taken as a path below plugins/, "../x" would land in the data folder itself, which is why "x"
  // is looked for there.
  for (const char* bad : {"../x", "", "a/b", "a.b"}) {
    EXPECT_FALSE(plugin_inject_token(bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(data.path() / "x"));
  EXPECT_FALSE(fs::exists(plugins() / "a"));
}

TEST_F(PluginUtils, RegistrySearchAndTargetChat) {
  std::vector<json> entries = {
      {{"id", "TOOL"}, {"name", "Big TOOL"}, {"description", "x"}},
      {{"id", "z"}, {"name", "pdf reader"}},
      {{"id", "nodesc"}, {"name", "n"}},
      "plain",
  };
  EXPECT_TRUE(registry_entry_matches("tool", entries[0]));
  // The quote takes part in the match. The name in JSON form starts with "pdf after its quote, so
  // a quote followed by pd is found and one followed by df is not.
  EXPECT_TRUE(registry_entry_matches("\"pd", entries[1]));
  EXPECT_FALSE(registry_entry_matches("\"df", entries[1]));
  // The query runs across id, name and description joined by spaces, with a missing description
  // standing as null.
  EXPECT_TRUE(registry_entry_matches("\"nodesc\" \"n\" null", entries[2]));
  EXPECT_TRUE(registry_entry_matches("", entries[3]));
  auto kept = entries;
  filter_registry_entries(kept, "\"pd");
  EXPECT_EQ(kept, std::vector<json>{entries[1]});
  kept = entries;
  filter_registry_entries(kept, "null null");
  EXPECT_EQ(kept, std::vector<json>{entries[3]});  // only there are all three missing

  // The folder is "demo" but the manifest id is "Demo": the lookup goes by the id, with case, and
  // trims the chat id.
  testing::write_text(plugins() / "demo" / "plugin.json", R"({"id":"Demo","chat_id":"  chat-7\n"})");
  testing::write_text(plugins() / "off" / "plugin.json", R"({"id":"off","chat_id":"c","enabled":false})");
  EXPECT_EQ(find_plugin("Demo"), "chat-7");
  EXPECT_EQ(find_plugin("demo"), "");
  EXPECT_EQ(find_plugin("off"), "");
  EXPECT_EQ(find_plugin("none"), "");
}

TEST(PluginTexts, InstallerTexts) {
  EXPECT_EQ(step_outcome_json(json{{"a", 1}}), (json{{"Ok", {{"a", 1}}}}));
  EXPECT_EQ(step_outcome_json(std::unexpected(std::string("boom"))), (json{{"Err", "boom"}}));
  EXPECT_EQ(manifest_write_error("x", "Permission denied (os error 13)"), "manifest x: Permission denied (os error 13)");
}

}  // namespace
}  // namespace qyx::plugins
