// Wire names of tools: what endpoints accept, readable, stable, and one-to-one over a catalogue
// whose names clash once their odd characters are replaced or their tails cut.
#include <gtest/gtest.h>

#include <set>

#include "agent/shared_tool_list.hpp"
#include "catalog/tool_registry.hpp"
#include "llm/tool_names.hpp"

namespace qyx::llm {
namespace {

using nlohmann::json;

bool endpoint_accepts(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

ToolDef def(const std::string& name) { return json{{"type", "function"}, {"function", {{"name", name}}}}; }

TEST(ToolNames, OddNamesGetReadableStableStandIns) {
  struct Case {
    std::string name;
    std::string starts;  // the readable part
  } cases[] = {
      {"read_file", "read_file"},
      {"mcp_odd__files.read/all", "mcp_odd__files_read_all_"},
      {"mcp_odd__инструмент", "mcp_odd__instrument_"},
      {"mcp_odd__Щётка ёж", "mcp_odd__shchetka_ezh_"},
      {"", "tool_"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(79, 'a'), std::string(55, 'a') + "_"},
  };
  for (const auto& c : cases) {
    const std::string w = wire_tool_name(c.name);
    EXPECT_TRUE(endpoint_accepts(w)) << w;
    EXPECT_TRUE(w.starts_with(c.starts)) << c.name << " → " << w;
    EXPECT_EQ(wire_tool_name(c.name), w);  // the same name gives the same stand-in every time
    EXPECT_EQ(w == c.name, is_wire_tool_name(c.name)) << c.name;
  }
}

TEST(ToolNames, TheMappingIsOneToOneOverACatalogueWithClashingNames) {
  std::vector<ToolDef> defs;
  for (const auto& d : catalog::tool_registry()->core_tool_defs()) defs.push_back(d);
  const std::string long_head = "mcp_srv__" + std::string(60, 'q');
  std::vector<std::string> odd = {"mcp_odd__files.read/all", "mcp_odd__files read all", "mcp_odd__files:read:all",
                                  "mcp_odd__инструмент",     "mcp_odd__ИНСТРУМЕНТ",     "mcp_odd__инструмент.",
                                  long_head + "_alpha",      long_head + "_beta",       long_head + "_gamma__x.y",
                                  "plugin_demo.tool",        "plugin_demo tool"};
  for (const auto& n : odd) defs.push_back(def(n));
  // A name the endpoint takes, already spelt like another tool's stand-in.
  defs.push_back(def(wire_tool_name("mcp_odd__files.read/all")));
  defs.push_back(def("mcp_odd__files_read_all"));

  const auto list = agent::share_tool_list(defs);
  ASSERT_EQ(list->defs.size(), list->items.size());
  std::set<std::string> wire_names;
  const auto back = wire_name_map(list->defs);
  for (std::size_t i = 0; i < list->defs.size(); ++i) {
    const std::string own = list->defs[i]["function"]["name"];
    const std::string wire = json::parse(list->items[i])["function"]["name"];
    EXPECT_TRUE(endpoint_accepts(wire)) << wire;
    EXPECT_TRUE(wire_names.insert(wire).second) << "two tools under " << wire;
    // Every offered name leads back to exactly its own tool.
    const auto it = back.find(wire);
    EXPECT_EQ(it == back.end() ? wire : it->second, own) << wire;
  }
  // Only the tool that spells another's stand-in is left out, the later of the two.
  EXPECT_EQ(list->defs.size(), defs.size() - 1);
  EXPECT_EQ(json::parse(list->text).size(), list->defs.size());
}

}  // namespace
}  // namespace qyx::llm
