/*
 * Checks how start-up settings are chosen from environment variables, the parsed ports file and
 * built-in defaults. settle_startup takes the file's JSON and the application folder and gives
 * port, data folder and bind address; the resolvers are called without arguments and follow the
 * environment. settle_home links the two by putting the file's home folder into QYX_HOME, where
 * the resolvers then find it. Each test clears the variables involved first, so the machine's own
 * values can't alter the results.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/settings.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::base;
using nlohmann::json;
using qyx::testing::ScopedEnvs;
using qyx::testing::TempDir;

namespace {
void clear_env(ScopedEnvs& env) {
  for (const char* v : {"QYX_PORT", "QYX_BIND", "QYX_DATA_DIR", "QYX_HOME", "APPDATA", "LOCALAPPDATA"}) env.unset(v);
}
}  // namespace

TEST(Settings, PortPrecedence) {
  ScopedEnvs env;
  clear_env(env);
  // A usable QYX_PORT wins, 0 included; " 8080" is not usable, so the file's 9000 is taken. In the
  // file, api_port may be a number or a padded string, but the float 8080.0 is passed over for
  // server_port 9001. A leading plus is accepted from the variable and refused in the file.
  struct Case {
    const char* env;  // nullptr = unset
    json ports;
    int want;
  } cases[] = {
      {"+8080", json::object(), 8080},
      {" 8080", json{{"api_port", 9000}}, 9000},
      {"0", json{{"api_port", 9000}}, 0},
      {"65536", json::object(), 47801},
      {nullptr, json{{"api_port", " 47912 "}}, 47912},
      {nullptr, json{{"api_port", 8080.0}, {"server_port", 9001}}, 9001},
      {nullptr, json{{"api_port", 70000}}, 47801},
      {nullptr, json{{"api_port", 0}, {"server_port", "x"}}, 47801},
      {nullptr, json{{"api_port", -5}}, 47801},
      {nullptr, json{{"api_port", "+80"}}, 47801},
      {nullptr, json::array({1, 2}), 47801},
  };
  for (auto& c : cases) {
    // The unset branch is needed because the value from the previous case would otherwise carry
    // over.
    if (c.env) env.set("QYX_PORT", c.env); else env.unset("QYX_PORT");
    EXPECT_EQ(settle_startup(c.ports, "/opt/app").port, c.want) << (c.env ? c.env : "-") << " " << c.ports.dump();
  }
}

TEST(Settings, StartupDataFolderAndBind) {
  ScopedEnvs env;
  clear_env(env);
  env.set("APPDATA", "/ad");
  EXPECT_EQ(settle_startup(json::object(), "/opt/app").data_dir, "/ad/Vandrelis");
  EXPECT_EQ(settle_startup(json::object(), "/opt/app").bind, "0.0.0.0");
  // The name is trimmed, then joined to the application folder because it is relative.
  EXPECT_EQ(settle_startup(json{{"data_dir", " state "}}, "/opt/app").data_dir, "/opt/app/state");
  EXPECT_EQ(settle_startup(json{{"data_dir", "/abs"}}, "/opt/app").data_dir, "/abs");
  EXPECT_EQ(settle_startup(json{{"data_dir", 5}}, "/opt/app").data_dir, "/ad/Vandrelis");
  EXPECT_EQ(settle_startup(json::array(), "/opt/app").data_dir, "/ad/Vandrelis");
  // Set but empty still counts as set: it beats "/abs" from the file and gives an empty path, and
  // likewise an empty bind address.
  env.set("QYX_DATA_DIR", "");
  env.set("QYX_BIND", "");
  EXPECT_EQ(settle_startup(json{{"data_dir", "/abs"}}, "/opt/app").data_dir, "");
  EXPECT_EQ(settle_startup(json::object(), "/opt/app").bind, "");
  // The start-up folder never looks at QYX_HOME.
  env.set("QYX_HOME", "/h");
  env.set("QYX_DATA_DIR", "/d");
  EXPECT_EQ(settle_startup(json::object(), "/opt/app").data_dir, "/d");
  // With the same environment the resolver prefers QYX_HOME over QYX_DATA_DIR, so the two
  // functions can disagree.
  EXPECT_EQ(resolve_data_dir(), "/h/data");
}

TEST(Settings, Resolvers) {
  ScopedEnvs env;
  clear_env(env);
  env.set("APPDATA", "/ad");
  env.set("LOCALAPPDATA", "/lad");
  EXPECT_EQ(resolve_data_dir(), "/ad/Vandrelis");
  EXPECT_EQ(resolve_home_dir(), "/lad/Vandrel");
  env.set("QYX_HOME", "   ");  // blank: ignored by both
  EXPECT_EQ(resolve_data_dir(), "/ad/Vandrelis");
  EXPECT_EQ(resolve_home_dir(), "/lad/Vandrel");
  env.set("QYX_DATA_DIR", "");
  EXPECT_EQ(resolve_data_dir(), "");
  env.set("QYX_HOME", "/h ");  // used untrimmed
  EXPECT_EQ(resolve_data_dir(), "/h /data");
  EXPECT_EQ(resolve_home_dir(), "/h ");
}

TEST(Settings, HomeFromPortsFile) {
  ScopedEnvs env;
  clear_env(env);
  // The relative name is joined to the application folder and written to the process environment,
  // which is why the resolver below sees it.
  settle_home(json{{"home_dir", "home"}}, "/opt/app");
  EXPECT_STREQ(std::getenv("QYX_HOME"), "/opt/app/home");
  EXPECT_EQ(resolve_data_dir(), "/opt/app/home/data");
  // Blank is enough to stop settle_home from replacing the value, even though the resolvers treat
  // a blank value as absent.
  env.set("QYX_HOME", "  ");
  settle_home(json{{"home_dir", "other"}}, "/opt/app");
  EXPECT_STREQ(std::getenv("QYX_HOME"), "  ");
}

