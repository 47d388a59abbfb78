// batch_preview in a real chat turn: the model's call reaches the real server, whose jobs the
// real client runs on a real repository in the project folder.
#include <gtest/gtest.h>

#include "common/core/json_read.hpp"
#include "tests/e2e/client_hub_fixture.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

struct BatchTurns : ClientHubFixture {};

TEST_F(BatchTurns, PreviewRunsItsStepsThroughTheRealClient) {
  write_text(project / "f.txt", "x\n");
  ASSERT_EQ(std::system(("cd '" + project.string() +
                         "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -q -m init")
                            .c_str()),
            0);
  ASSERT_TRUE(wait_clients(3)) << clients().dump();
  const std::string spec =
      "name: n\ndescription: d\nsteps:\n  - run: echo y >> f.txt\n"
      "changesetTemplate: {title: t, body: b, branch: br, commit: c}\n";
  const std::string text = tool_result("batch_preview", {{"spec", spec}});
  auto r = qyx::core::parse_json(text);
  ASSERT_TRUE(r && r->is_object()) << text;
  EXPECT_EQ((*r)["ok"], true) << text;
  EXPECT_NE((*r)["diff"].get<std::string>().find("+y"), std::string::npos) << text;
  EXPECT_EQ((*r)["files"], " M f.txt\n") << text;
  EXPECT_EQ((*r)["version"], "5.4");
  EXPECT_EQ(read_text(project / "f.txt"), "x\n");
}

}  // namespace
