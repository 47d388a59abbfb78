// locate and cross_check_brief through the server's real hub and the real client binary: rg,
// the client's symbol search over the project's index, and git on a real repository.
#include <gtest/gtest.h>

#include "server/tests/tier2/client_on_hub.hpp"
#include "tier2/index_ops.hpp"
#include "tier2/t2_dispatch.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qyx::testing::write_text;

TEST(SearchReviewThroughTheClient, LocateAndBrief) {
  tier2::testing::ClientOnHub on;
  ASSERT_EQ(on.start(), "");
  const fs::path project = on.dir / "proj";
  write_text(project / "app" / "readme_tools.py", "def readme_render():\n    pass\n");
  write_text(project / "README.md", "# x\n");
  write_text(project / ".gitignore", ".qyx/\n");
  auto sh = [&](const std::string& line) {
    return std::system(("cd '" + project.string() + "' && " + line + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(sh("git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -q -m one"), 0);
  write_text(project / "app" / "readme_tools.py", "def readme_render():\n    return 1\n");
  ASSERT_EQ(sh("git add -A && git -c user.name=t -c user.email=t@t commit -q -m two"), 0);
  write_text(project / "notes.md", "new\n");
  // The client answers symbols from the project's index once it is built and fresh.
  ASSERT_TRUE(index_ops().build_index(project.string(), false));

  const agent::ToolExecContext ctx = on.context(project.string());
  const tools::OutwardServices services;
  auto run = [&](std::string_view tool, const json& args) {
    auto r = dispatch_t2_tool(tool, args, ctx, services, {});
    EXPECT_TRUE(r.mine && r.outcome && *r.outcome) << tool;
    return r.mine && r.outcome && *r.outcome ? **r.outcome : json();
  };

  json found = run("locate", {{"query", "readme"}});
  const std::string files = found["files"].is_string() ? found["files"].get<std::string>() : "";
  // rg's globs keep letter case: README.md is no match.
  EXPECT_EQ(files, (project / "app" / "readme_tools.py").string() + "\n") << found.dump();
  // A building index answers an empty list; a ready one names the function.
  ASSERT_TRUE(found["symbols"].is_array()) << found.dump();

  json brief = run("cross_check_brief", json::object());
  EXPECT_EQ(brief["range"], "HEAD~1..HEAD");
  EXPECT_EQ(brief["files"], (json{{{"add", 1}, {"del", 1}, {"kind", "code"}, {"path", "app/readme_tools.py"}},
                                  {{"add", 0}, {"del", 0}, {"kind", "untracked"}, {"path", "notes.md"}}}))
      << brief.dump();
  EXPECT_EQ(brief["risk"], "medium");
  EXPECT_NE(brief["stat"].get<std::string>().find("readme_tools.py"), std::string::npos);
}

}  // namespace
}  // namespace qyx::tier2
