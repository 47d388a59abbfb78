// A tier-2 call straight to the dispatchers over the scripted hub, with a data folder and a
// project folder of the test's own, and a real git repository to build in it.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tools/area_arms.hpp"

namespace qyx::tier2::testing {

using nlohmann::json;
namespace fs = std::filesystem;

struct T2Fixture : qyx::testing::ToolExec {
  qyx::testing::TempDir dir;
  fs::path project = dir / "proj";
  qyx::testing::ScopedEnv home{"QYX_HOME", nullptr};
  qyx::testing::ScopedEnv data{"QYX_DATA_DIR", (dir / "data").c_str()};
  tools::OutwardServices services;
  // The executor reaches the dispatchers as the server wires it.
  tools::AreaArm before = tools::install_t2_arm(qyx::tier2::dispatch_t2_tool);

  ~T2Fixture() override { tools::install_t2_arm(std::move(before)); }
  T2Fixture() {
    fs::create_directories(project);
    ctx.project_path = project.string();
  }
  tools::ArmReply direct(std::string_view name, const json& args, std::stop_token stop = {}) {
    return qyx::tier2::dispatch_t2_tool(name, args, ctx, services, std::move(stop));
  }
  // The tool's JSON value (a failure text or a stop fails the test).
  json value(std::string_view name, const json& args = json::object()) {
    auto r = direct(name, args);
    EXPECT_TRUE(r.mine) << name;
    EXPECT_TRUE(r.outcome) << name << " stopped";
    if (!r.outcome) return json();
    EXPECT_TRUE(*r.outcome) << name << ": " << r.outcome->error();
    return *r.outcome ? **r.outcome : json();
  }
  // The command lines of the local_exec jobs so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& j : hub->jobs())
      if (j.kind == "local_exec") out.push_back(j.args.value("cmd", std::string()));
    return out;
  }
  // `line` run by the shell in `where`; its exit code.
  static int sh(const fs::path& where, const std::string& line) {
    return std::system(("cd '" + where.string() + "' && (" + line + ") >/dev/null 2>&1").c_str());
  }
  // A repository in the project folder with one commit of `files`.
  void git_repo(const std::vector<std::pair<std::string, std::string>>& files) {
    ASSERT_EQ(sh(project, "git init -q -b main && git config user.name t && git config user.email t@t"), 0);
    for (const auto& [path, text] : files) qyx::testing::write_text(project / path, text);
    commit("first");
  }
  void commit(const std::string& message) {
    ASSERT_EQ(sh(project, "git add -A && git commit -q --allow-empty -m '" + message + "'"), 0);
  }
};

}  // namespace qyx::tier2::testing
