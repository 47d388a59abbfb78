// Tier-2 tools in real chat turns: the model's text arguments are read by their declared types
// before the code-index tools run on the server's view of the project.
#include <gtest/gtest.h>

#include "common/core/json_read.hpp"
#include "tests/e2e/client_hub_fixture.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

// Has the scripted model call the project tools with arguments that are all strings, and checks
// the text that comes back as the tool's result. Good values must act on the fixture's project and
// leave their files under `.qyx`; bad ones must come back as a readable message.
struct Tier2Turns : ClientHubFixture {};

TEST_F(Tier2Turns, IndexToolsReadTheirArgumentsByType) {
  write_text(project / "app" / "util.py", "def parse_config():\n    pass\n");
  std::string text = tool_result("aoci_build", {{"force", "true"}});
  auto built = qyx::core::parse_json(text);
  ASSERT_TRUE(built && built->is_object()) << text;
  EXPECT_EQ((*built)["ok"], true) << text;
  EXPECT_EQ((*built)["files"], 1) << text;
  EXPECT_TRUE(fs::exists(project / ".qyx" / "aoci.json"));

  // Text that is no boolean is refused by argument name, not taken as false.
  text = tool_result("aoci_build", {{"force", "maybe"}});
  EXPECT_NE(text.find("аргумент 'force' должен быть boolean"), std::string::npos) << text;

  text = tool_result("aoci_query", {{"query", "parse_config"}, {"limit", "abc"}});
  EXPECT_NE(text.find("аргумент 'limit' должен быть integer"), std::string::npos) << text;

  text = tool_result("aoci_query", {{"query", "parse_config"}, {"limit", "3"}});
  auto found = qyx::core::parse_json(text);
  ASSERT_TRUE(found && found->is_object()) << text;
  // Compared with the number 3: a limit kept as the string "3" would not be equal.
  EXPECT_EQ((*found)["limit"], 3) << text;
  ASSERT_FALSE((*found)["results"].empty()) << text;
  EXPECT_EQ((*found)["results"][0]["path"], "app/util.py") << text;
}

TEST_F(Tier2Turns, CoordinationFailuresReachTheModelAsText) {
  // Both tools get one shared set of arguments, and the missing project path decides the answer.
  for (const char* tool : {"nexus_claim", "handoff_write"}) {
    const std::string text = tool_result(tool, {{"path", "/nope"}, {"title", "t"}, {"files", "a"}});
    EXPECT_NE(text.find("project не найден: /nope"), std::string::npos) << tool << ": " << text;
  }
  // Without a path the claim lands in the fixture's project, as the file checked below shows.
  std::string text = tool_result("nexus_claim", {{"files", "src/main.rs"}, {"ttl_hours", "12"}});
  auto claimed = qyx::core::parse_json(text);
  ASSERT_TRUE(claimed && claimed->is_object()) << text;
  EXPECT_EQ((*claimed)["files"], 1) << text;
  EXPECT_TRUE(fs::exists(project / ".qyx" / "nexus.json"));
}

}  // namespace
