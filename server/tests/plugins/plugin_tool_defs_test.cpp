// The active plugins' tool definitions: built from the plugins folder of a real temporary data
// folder, and offered by a real turn against the fake endpoint with the server's wiring.
#include <gtest/gtest.h>

#include "agent/agent_turn.hpp"
#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "plugins/plugin_tool_defs.hpp"
#include "runner/turn_wiring.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace fc = qyx::testing::fake_chat;

// Writes plugin manifests straight into the plugins folder, without the installer, and checks
// which tool definitions come out of them. PluginToolDefs tests call the builder alone and compare
// whole definitions, their order and the logged warning. PluginToolsInTurn tests run a complete
// turn against a loopback endpoint and read the offered names from the request it received. The
// data folder must be set up by the fixture before a manifest is written, and writing the same id
// again replaces the earlier manifest.
void install(const std::string& id, const json& manifest) {
  qyx::testing::write_text(base::resolve_data_dir() / "plugins" / id / "plugin.json", manifest.dump());
}

// An empty description leaves the key out, which is how the tests reach the fallback text; a blank
// one such as "   " is written as it is.
json tool(const std::string& name, const std::string& description = {}) {
  json t{{"name", name}, {"command", "echo"}};
  if (!description.empty()) t["description"] = description;
  return t;
}

std::vector<std::string> names(const std::vector<json>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d["function"]["name"].get<std::string>());
  return out;
}

// The builder fills a vector passed to it, so each call starts with a new one and nothing carries
// over.
std::vector<json> defs_of(const std::vector<std::string>& active) {
  std::vector<json> defs;
  plugin_local_tool_defs(defs, active);
  return defs;
}

struct PluginToolDefs : ::testing::Test {
  qyx::testing::TempDir data;
  qyx::testing::ScopedEnv home{"QYX_HOME", nullptr};
  qyx::testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
};

TEST_F(PluginToolDefs, NamesDescriptionsParametersAndWhichPluginsCount) {
  const json params = {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}};
  json t = tool("to text");
  t["parameters"] = params;
  // This manifest has no name, which shows below as an empty prefix in the description.
  install("pdf-tools", {{"id", "pdf-tools"}, {"tools", {t, tool("blank", "   ")}}});
  install("Builder", {{"id", "Builder"}, {"name", "Builder"},
                      {"tools", {tool("run")}},
                      {"local_tools", {{{"name", "build"}, {"command", "make"}}}}});
  install("off", {{"id", "off"}, {"enabled", false}, {"tools", {tool("x")}}});

  // The active list selects plugins but does not order them: Builder comes first although it is
  // listed second, and just once although listed twice. The disabled and the missing plugin add
  // nothing, and tools come before local_tools.
  const auto defs = defs_of({"pdf-tools", "Builder", "off", "missing", "Builder"});
  ASSERT_EQ(names(defs), (std::vector<std::string>{"plugin_Builder__run", "plugin_Builder__build",
                                                   "plugin_pdf-tools__to_text", "plugin_pdf-tools__blank"}));
  // With no description or parameters in the manifest, the text is built from the plugin's name
  // and the tool's, and the schema is an object with empty properties.
  EXPECT_EQ(defs[0], (json{{"type", "function"},
                           {"function", {{"name", "plugin_Builder__run"}, {"description", "Builder: run"},
                                         {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}}));
  EXPECT_EQ(defs[1]["function"]["description"], "Builder: local tool build");
  EXPECT_EQ(defs[1]["function"]["parameters"], (json{{"type", "object"}, {"properties", json::object()}}));
  // The id does not stand in for a missing plugin name. The tool's own name keeps its space here,
  // while the function name has to_text.
  EXPECT_EQ(defs[2]["function"]["description"], ": to text");
  EXPECT_EQ(defs[2]["function"]["parameters"], params);
  // Blanks count as a description, so the fallback is not used.
  EXPECT_EQ(defs[3]["function"]["description"], "   ");

  EXPECT_TRUE(defs_of({}).empty());
  EXPECT_TRUE(defs_of({"off"}).empty());
  EXPECT_TRUE(defs_of({"pdf-Tools"}).empty());  // ids compare case-sensitively
}

TEST_F(PluginToolDefs, NamesThatSanitiseAlikeGiveTheFirstDefinitionAndAWarning) {
  // Both the space and the dot become an underscore, so the two tools claim plugin_p__a_b and the
  // one listed first keeps it.
  install("p", {{"id", "p"}, {"tools", {tool("a b", "first"), tool("a.b", "second")}}});
  const auto defs = defs_of({"p"});
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0]["function"]["name"], "plugin_p__a_b");
  EXPECT_EQ(defs[0]["function"]["description"], "first");
  const auto log = core::read_file(base::resolve_data_dir() / "logs" / "server.log");
  ASSERT_TRUE(log.has_value());
  std::size_t lines = 0;
  // Counts how often the name occurs, restarting one character after each hit; a single hit means
  // the clash was logged once.
  for (std::size_t at = log->find("plugin_p__a_b"); at != std::string::npos; at = log->find("plugin_p__a_b", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << *log;
  EXPECT_NE(log->find("[WARN]"), std::string::npos) << *log;
}

struct PluginToolsInTurn : ::testing::Test, qyx::testing::LoopbackTurn {
  // A fatal failure in SetUp keeps the test body from running without a working endpoint.
  void SetUp() override { ASSERT_TRUE(ready()) << setup_error(); }
  // Uses EXPECT and ADD_FAILURE because the ASSERT macros cannot be used in a function that
  // returns a value.
  std::vector<std::string> offered_plugin_tools(std::vector<std::string> active) {
    EXPECT_TRUE(fake.set_chat({fc::answer({"ok"})}));
    EXPECT_TRUE(fake.reset());
    qyx::testing::EventDrain drain(256);
    agent::TurnArgs a = turn_args(std::move(drain.sender()), "hi");
    a.plugins = std::move(active);
    EXPECT_TRUE(agent::run_agent_turn(std::move(a), runner::turn_deps()).has_value());
    const auto b = bodies();
    std::vector<std::string> out;
    // Calling front() on an empty vector is undefined, so a turn that sent no request is reported
    // and left here.
    if (b.empty()) {
      ADD_FAILURE() << "no model request";
      return out;
    }
    // The plugin_manager tool shares the prefix without being a plugin's tool, so it is filtered
    // out by name.
    for (const auto& d : b.front()["tools"])
      if (std::string n = d["function"]["name"]; n.starts_with("plugin_") && n != "plugin_manager") out.push_back(n);
    return out;
  }
};

TEST_F(PluginToolsInTurn, EveryRequestReadsThePluginsAgainInDiscoveryOrder) {
  install("b", {{"id", "b"}, {"tools", {tool("one")}}});
  install("a", {{"id", "a"}, {"tools", {tool("one")}}});
  // The active list is given as b, a, but the offer follows discovery order.
  EXPECT_EQ(offered_plugin_tools({"b", "a"}), (std::vector<std::string>{"plugin_a__one", "plugin_b__one"}));
  EXPECT_TRUE(offered_plugin_tools({}).empty());

  // Added to plugin.json between two requests: offered by the next one, no restart.
  install("a", {{"id", "a"}, {"tools", {tool("one"), tool("two")}}});
  // Plugin b is still on disk but not in this turn's active list, so its tool is left out.
  EXPECT_EQ(offered_plugin_tools({"a"}), (std::vector<std::string>{"plugin_a__one", "plugin_a__two"}));

  // list_tools of the wired executor offers the server-wide list (no active.json: every plugin).
  agent::ToolExecContext ctx;
  // The result is wrapped twice, so both layers are checked before **r reads the JSON. Entries
  // here carry the name at the top level, not under "function".
  auto r = runner::turn_deps().tools.executor->dispatch_tool_call("list_tools", "{}", ctx, {});
  ASSERT_TRUE(r && r->has_value());
  std::vector<std::string> listed;
  for (const auto& t : (**r)["tools"])
    if (std::string n = t["name"]; n.starts_with("plugin_") && n != "plugin_manager") listed.push_back(n);
  EXPECT_EQ(listed, (std::vector<std::string>{"plugin_a__one", "plugin_a__two", "plugin_b__one"}));
}

}  // namespace
}  // namespace qyx::plugins
