/*
 * Checks how tool definitions are read from a folder of JSON files, listed, found by name and run.
 * The folder is passed in or taken from QYX_LOCAL_TOOLS, and the list that loading returns is what
 * the lookup and the JSON listing work on. A later load reads the folder again, so changes on disk
 * show without a restart.
 */
#include "bridge/local_tools.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::write_text;

std::vector<std::string> names(const std::vector<LocalTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(LocalTools, TheFolderIsReadAfreshSortedByTheNameInside) {
  TempDir tmp;
  const fs::path dir = tmp / "tools";
  fs::create_directories(dir / "sub");
  qyx::testing::ScopedEnv env("QYX_LOCAL_TOOLS", dir.c_str());
  // File names and inner names are crossed, so sorting by file name would put "b" first and fail.
  write_text(dir / "a.json", R"({"name":"b","command":"echo b"})");
  write_text(dir / "b.json", R"({"name":"a","command":"echo a","description":"d","kind":"bash","cwd":"/tmp"})");
  // The ending is matched with its case, a bare ".json" does not count, and subfolders are not
  // entered.
  for (const char* skipped : {"x.JSON", "x.json.bak", ".json", "sub/deep.json"})
    write_text(dir / skipped, R"({"name":"skipped"})");
  // This file and the next four yield no tool, and none of them stops the rest from loading.
  write_text(dir / "bom.json", "\xEF\xBB\xBF{\"name\":\"bom\"}");
  write_text(dir / "number.json", R"({"name":7})");
  write_text(dir / "array.json", R"([{"name":"arr"}])");
  write_text(dir / "latin1.json", "{\"name\":\"\xE9\"}");
  write_text(dir / "broken.json", "{\"name\":");
  // Only the name must be valid. A kind of the wrong type becomes "cmd", a null cwd is left out
  // and a command that is an array becomes empty.
  write_text(dir / "x.y.json", R"({"name":"dotted","kind":7,"cwd":null,"command":["no"]})");
  // An empty kind is kept as it is, unlike an absent one, which becomes "cmd".
  write_text(dir / "empty-kind.json", R"({"name":"ek","kind":""})");
  auto tools = load_local_tools();
  EXPECT_EQ(names(tools), (std::vector<std::string>{"a", "b", "dotted", "ek"}));
  EXPECT_EQ(local_tools_to_json(tools), json::parse(R"([
    {"command":"echo a","cwd":"/tmp","description":"d","kind":"bash","name":"a"},
    {"command":"echo b","description":"","kind":"cmd","name":"b"},
    {"command":"","description":"","kind":"cmd","name":"dotted"},
    {"command":"","description":"","kind":"","name":"ek"}])"));

  // This file holds the tool named "b", so that is the name that disappears.
  fs::remove(dir / "a.json");
  EXPECT_EQ(names(load_local_tools()), (std::vector<std::string>{"a", "dotted", "ek"}));
}

TEST(LocalTools, LookupIsExactAndTheFirstOfEqualNamesRuns) {
  TempDir tmp;
  write_text(tmp / "one.json", R"({"name":"build","command":"printf one"})");
  write_text(tmp / "two.json", R"({"name":"build","command":"printf two"})");
  auto tools = load_local_tools(tmp.path());
  ASSERT_EQ(tools.size(), 2u);
  auto found = find_local_tool(tools, "build");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->command, tools[0].command);  // the listing's first
  EXPECT_FALSE(find_local_tool(tools, "Build"));
  auto r = run_local_tool(*found);
  EXPECT_EQ(r["ok"], true);
  // "printf " has seven characters, so the rest is the text to be printed, whichever of the two
  // tools is listed first.
  EXPECT_EQ(r["stdout"], found->command.substr(7));
}

TEST(LocalTools, AMissingFolderFromTheSettingGivesNothingAndIsNotCreated) {
  TempDir tmp;
  qyx::testing::ScopedEnv env("QYX_LOCAL_TOOLS", (tmp / "none").c_str());
  EXPECT_TRUE(load_local_tools().empty());
  EXPECT_FALSE(fs::exists(tmp / "none"));
}

}  // namespace
}  // namespace qyx::client::bridge
