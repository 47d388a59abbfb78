// The complete tool catalogue with real plugin folders: what active plugins add, how names meet,
// what `qyx-server --dump-tools` prints, and tool_search over it and the cached MCP tools.
#include <gtest/gtest.h>

#include "agent/mcp_catalog.hpp"
#include "catalog/model_tools.hpp"
#include "common/proc/process.hpp"
#include "plugins/model_catalog.hpp"
#include "plugins/plugin_state.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Checks the tool list offered to the model, built from real plugin folders. The fixture writes
// three manifests into a temporary data folder and marks two of them active; the tests then
// assemble the list, compare it with the built-in tools plus the expected plugin tools, and query
// it through tool_search. State passes through the files: put() and save_active_plugins() change
// them, and the next call must show it. The data folder is declared before the variable that names
// it, and both exist before the constructor body writes the manifests.
struct ModelCatalog : testing::ToolExec {
  testing::TempDir data;
  testing::ScopedEnv home{"QYX_HOME", nullptr};
  testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  // The names "run me", "run.me" and "run_me" meet in one exported name, plugin_demo__run_me.
  // Plugin off is active but disabled and idle is enabled but not active, so neither may add a
  // tool at first.
  ModelCatalog() {
    put("demo", {{"id", "demo"},
                 {"name", "Demo"},
                 {"tools",
                  {{{"name", "run me"}, {"command", "a"}},
                   {{"name", "run.me"}, {"description", "second"}, {"command", "b"}},
                   {{"name", "run_me"}, {"description", "third"}, {"command", "c"}},
                   {{"name", "odd"}, {"command", "d"}, {"parameters", {1, 2}}}}},
                 {"local_tools", {{{"name", "loc"}, {"command", "x"}}}}});
    put("off", {{"id", "off"}, {"enabled", false}, {"tools", {{{"name", "t"}, {"command", "a"}}}}});
    put("idle", {{"id", "idle"}, {"tools", {{{"name", "t"}, {"command", "a"}}}}});
    EXPECT_TRUE(save_active_plugins({"demo", "off"}));
  }
  void put(const std::string& id, const json& m) {
    testing::write_text(data.path() / "plugins" / id / "plugin.json", m.dump());
  }
  static std::vector<std::string> names(const json& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d["function"]["name"]);
    return out;
  }
};

TEST_F(ModelCatalog, ActivePluginToolsJoinTheSortedBuiltIns) {
  const json defs = assemble_model_tools();
  const auto got = names(defs);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // adjacent_find sees just neighbours, so it proves that names are unique only because the list
  // was found sorted above.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "one definition per name";
  auto builtin = names(catalog::builtin_model_tools());
  // Two names stand for demo's four tools, as three of them collapse into one.
  builtin.push_back("plugin_demo__odd");
  builtin.push_back("plugin_demo__run_me");
  std::sort(builtin.begin(), builtin.end());
  EXPECT_EQ(got, builtin) << "no local, disabled, inactive, hidden or MCP tool";
  EXPECT_NE(std::find(got.begin(), got.end(), "plugin_manager"), got.end());
  for (const auto& d : defs) {
    // The first entry has no description, so the text is built from the plugin's name and the
    // tool's raw name. "second" or "third" here would mean that a later duplicate had won.
    if (d["function"]["name"] == "plugin_demo__run_me") EXPECT_EQ(d["function"]["description"], "Demo: run me");
    if (d["function"]["name"] == "plugin_demo__odd") EXPECT_EQ(d["function"]["parameters"], json({1, 2}));
  }

  // The program prints the same list on one line.
  proc::SpawnOptions o;
  o.argv = {testing::server_bin(), "--dump-tools"};
  auto child = proc::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ((*child)->wait_for(std::chrono::seconds(60)), 0);
  EXPECT_EQ(json::parse((*child)->out()), defs);
}

// Assembled once per catalogue and set of plugin tools, shared read-only, and new as soon as
// the plugins' tools change.
TEST_F(ModelCatalog, TheListIsSharedUntilThePluginsToolsChange) {
  const auto first = shared_model_tools();
  // Compares the handles, which asks for the very same object; the next line compares the
  // contents.
  EXPECT_EQ(shared_model_tools(), first);
  EXPECT_EQ(assemble_model_tools(), *first);
  ASSERT_TRUE(save_active_plugins({"demo", "idle"}));
  const auto grown = shared_model_tools();
  EXPECT_NE(grown, first);
  // idle takes the place of off, which added nothing, so the list grows by exactly one.
  EXPECT_EQ(grown->size(), first->size() + 1);  // plugin_idle__t
  // The active list and the number of tools stay the same, so the change has to be noticed from
  // the manifest's contents.
  put("idle", {{"id", "idle"}, {"tools", {{{"name", "t2"}, {"command", "a"}}}}});
  const auto renamed = shared_model_tools();
  EXPECT_NE(renamed, grown);
  const auto n = names(*renamed);
  EXPECT_NE(std::find(n.begin(), n.end(), "plugin_idle__t2"), n.end());
  ASSERT_TRUE(save_active_plugins({}));
  EXPECT_EQ(*shared_model_tools(), catalog::builtin_model_tools());
}

TEST_F(ModelCatalog, ToolSearchSeesPluginAndCachedMcpToolsWithoutTheHub) {
  // The cache outlives a single test, so it is emptied first, and again after the second search
  // before an ASSERT can leave the test.
  agent::mcp_catalog_cache().store({});
  auto r = call("tool_search", {{"query", "demo run"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["tools"][0]["name"], "plugin_demo__run_me");

  agent::mcp_catalog_cache().store(
      {{"files", {{"type", "function"},
                  {"function", {{"name", "mcp_files__zebra_lookup"}, {"description", "zebra"}, {"parameters", json::object()}}}}}});
  r = call("tool_search", {{"query", "zebra"}});
  agent::mcp_catalog_cache().store({});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["tools"][0]["name"], "mcp_files__zebra_lookup");
  EXPECT_TRUE(hub->jobs().empty());
}

}  // namespace
}  // namespace qyx::plugins
