// The pack and extended catalogues, `plugin_manager`, the four builders together and the pack of
// every tool name.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "catalog/tool_registry.hpp"
#include "common/core/json_write.hpp"
#include "server/tests/catalog/catalog_test_util.hpp"

namespace qyx::catalog {
namespace {

using nlohmann::json;
using test::builtin_defs;
using test::find_def;
using test::keys_of;
using test::names_of;

// A tally over the whole catalogue, so a tool added, dropped or retyped shows up as a changed
// figure. Update the counts together: one new tool with two string arguments moves the size by one
// and the "string" count by two.
TEST(PackCatalogue, Shape) {
  const auto pack = ToolRegistry().pack_tool_defs();
  ASSERT_EQ(pack.size(), 66u);
  EXPECT_EQ(tool_def_name(pack.front()), "run_command");
  EXPECT_EQ(tool_def_name(pack.back()), "screenshot_context");
  int empty_required = 0, without_params = 0;
  std::map<std::string, int> types;
  for (const auto& d : pack) {
    const auto& p = d["function"]["parameters"];
    // Presence is checked before the lines below read the member: d is const, and const operator[]
    // of nlohmann::json requires the key to exist. ASSERT leaves the test at the first definition
    // that breaks this.
    ASSERT_TRUE(p.contains("required") && p["required"].is_array()) << tool_def_name(d);
    if (p["required"].empty()) ++empty_required;
    if (p["properties"].empty()) ++without_params;
    for (auto& [name, schema] : p["properties"].items()) {
      // A new map entry starts at zero, so a type seen for the first time needs no setup. The type
      // must be a JSON string; a list of types would throw on conversion.
      ++types[schema["type"]];
      EXPECT_FALSE(schema.contains("description")) << name;
    }
  }
  EXPECT_EQ(empty_required, 31);
  EXPECT_EQ(without_params, 12);
  // The maps must match as a whole, so an unexpected fifth type such as "array" fails even when
  // these four counts hold. They add up to 118 properties over the 66 tools.
  EXPECT_EQ(types, (std::map<std::string, int>{{"string", 96}, {"integer", 18}, {"boolean", 3}, {"number", 1}}));
}

TEST(ExtendedCatalogue, Shape) {
  const auto ext = ToolRegistry().extended_tool_defs();
  ASSERT_EQ(ext.size(), 85u);
  // Positions count from one, hence pos - 1. Only the first element spells out std::pair; the
  // braced ones after it take their type from there.
  for (auto [pos, name] : {std::pair{1, "adr_create"}, {42, "format_and_lint"}, {43, "git_diff_search"},
                           {69, "searxng_status"}, {70, "searxng_restart"}, {85, "use_tools"}})
    EXPECT_EQ(tool_def_name(ext[pos - 1]), name) << pos;
  int described = 0;
  for (const auto& d : ext) {
    const auto& p = d["function"]["parameters"];
    // Unlike the pack catalogue, this one names no required argument in any definition, yet the
    // member must still be there as an empty array.
    EXPECT_EQ(p["required"], json::array()) << tool_def_name(d);
    EXPECT_TRUE(p["properties"].is_object()) << tool_def_name(d);
    // contains() yields a bool, which adds 0 or 1, so described ends as the number of properties
    // that carry a description.
    for (auto& [name, schema] : p["properties"].items()) described += schema.contains("description");
  }
  EXPECT_EQ(described, 1);
}

TEST(BuiltinCatalogues, DistinctNamesAndFreshCopies) {
  const auto all = builtin_defs();
  // 219 is the four builders together: 67 core, 66 pack and 85 extended definitions plus
  // plugin_manager. A tool added to one catalogue changes this figure as well as that catalogue's
  // own.
  ASSERT_EQ(all.size(), 219u);
  const auto names = names_of(all);
  // The set drops repeats, so an equal size means that no name occurs twice across the catalogues.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 219u);
  // 219 - 203 = 16, the number of names that is_offered_tool withholds. Adding a withheld tool
  // leaves 203 as it is; adding an offered one raises it.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), is_offered_tool), 203);

  ToolRegistry reg;
  auto pack = reg.pack_tool_defs();
  auto ext = reg.extended_tool_defs();
  auto pm = reg.plugin_manager_tool_def();
  // Repeated calls are compared before the edits below, while the local values are still as the
  // registry gave them.
  EXPECT_EQ(pack, reg.pack_tool_defs());
  EXPECT_EQ(ext, reg.extended_tool_defs());
  EXPECT_EQ(pm, reg.plugin_manager_tool_def());
  // Three kinds of edit follow: a changed name, an added property and a longer required list. The
  // same registry is then asked again and must answer with the original content.
  pack[0]["function"]["name"] = "changed";
  ext[0]["function"]["parameters"]["properties"]["x"] = {{"type", "string"}};
  pm["function"]["parameters"]["required"].push_back("id");
  EXPECT_EQ(tool_def_name(reg.pack_tool_defs()[0]), "run_command");
  EXPECT_FALSE(reg.extended_tool_defs()[0]["function"]["parameters"]["properties"].contains("x"));
  EXPECT_EQ(reg.plugin_manager_tool_def()["function"]["parameters"]["required"], json({"action"}));
}

TEST(BuiltinCatalogues, SchemaDetails) {
  const auto all = builtin_defs();
  // The explicit return type keeps this a reference into all; a deduced one would copy. The static
  // null gives an unknown tool something to refer to, and looking up "properties" in it throws,
  // which fails the test.
  auto params = [&](std::string_view tool) -> const json& {
    static const json missing;
    const ToolDef* d = find_def(all, tool);
    return d ? (*d)["function"]["parameters"] : missing;
  };
  auto prop = [&](std::string_view tool, const char* name) { return core::json_compact(params(tool)["properties"][name]); };
  auto description = [&](std::string_view tool) {
    const ToolDef* d = find_def(all, tool);
    // The placeholder is 9 bytes long, a size that the table of lengths below does not use, so a
    // missing tool cannot match by chance.
    return d ? (*d)["function"]["description"].get<std::string>() : std::string("<missing>");
  };

  // Schemas are compared as whole compact texts, so an extra member fails too. Write the expected
  // keys in alphabetical order, "enum" before "type", because the JSON object sorts them.
  struct Prop {
    const char* tool;
    const char* name;
    const char* schema;
  } props[] = {
      {"aoci_chunks", "files", R"({"items":{"type":"string"},"type":"array"})"},
      {"fem_epure", "values", R"({"type":"array"})"},
      {"palette_a11y", "pairs", R"({"type":"array"})"},
      {"rerank", "items", R"({"type":"array"})"},
      {"self_tune", "reason", R"({"description":"Почему нужна пере-самонастройка","type":"string"})"},
      {"nexus_claim", "ttl_hours", R"({"type":"number"})"},
      {"nexus_status", "ttl_hours", R"({"type":"number"})"},
      {"compress", "ratio", R"({"type":"number"})"},
      {"screenshot_context", "mode", R"({"enum":["auto","full","tiles"],"type":"string"})"},
      {"screenshot_context", "format", R"({"type":"string"})"},
      {"screenshot_context", "screen", R"({"type":"string"})"},
      {"take_screenshot", "mode", R"({"enum":["auto","full","tiles"],"type":"string"})"},
      {"take_screenshot", "format", R"({"enum":["png","jpg","jpeg"],"type":"string"})"},
      {"take_screenshot", "screen", R"({"enum":["all","primary"],"type":"string"})"},
      {"run_command", "kind", R"({"enum":["cmd","ps1"],"type":"string"})"},
      {"run_command", "confirm", R"({"type":"boolean"})"},
  };
  for (const auto& p : props) EXPECT_EQ(prop(p.tool, p.name), p.schema) << p.tool << "." << p.name;
  int enums = 0;
  // Counts the properties restricted to fixed values. The one allowed is mode; format and screen
  // stay free strings here, though take_screenshot restricts both.
  for (auto& [k, v] : params("screenshot_context")["properties"].items()) enums += v.contains("enum");
  EXPECT_EQ(enums, 1);

  // A braced list of two plain strings becomes a JSON array, and arrays compare in order, so "to"
  // before "from" would fail.
  EXPECT_EQ(params("git_diff_range")["required"], json({"from", "to"}));
  EXPECT_EQ(params("sourcegraph_refs")["required"], json({"repo", "path", "line", "col"}));

  using Keys = std::vector<std::string>;
  // Keys come out sorted, not in the order they were defined: "done" precedes "dont_touch" because
  // 'e' is less than 't'. A new argument must be put in its sorted place.
  const std::pair<const char*, Keys> orders[] = {
      {"run_command", {"cmd", "confirm", "kind", "timeout_ms"}},
      {"aoci_graph", {"depth", "direction", "file", "path", "root", "target"}},
      {"batch_pr", {"base", "body", "branch", "draft", "dry_run", "merge", "provider", "push", "remote", "repo", "title"}},
      {"handoff_write", {"agent", "done", "dont_touch", "files", "next_steps", "root", "title"}},
      {"spec_move", {"from", "name", "root", "spec_id", "to", "to_status"}},
      {"smart_edit", {"all", "new", "old", "path"}},
  };
  for (const auto& [tool, keys] : orders) EXPECT_EQ(keys_of(params(tool)["properties"]), keys) << tool;

  // Lengths are in UTF-8 bytes, where a Cyrillic letter takes two, so they differ from the number
  // of characters seen in an editor.
  const std::pair<const char*, std::size_t> bytes[] = {
      {"run_command", 258}, {"take_screenshot", 427}, {"screenshot_context", 191}, {"knowledge_add", 126}, {"uuid_generate", 8}};
  for (const auto& [tool, n] : bytes) EXPECT_EQ(description(tool).size(), n) << tool;
  // The Russian words looked for here and in the next two lines each contain "ё"; a text that
  // spells them with "е" does not match.
  EXPECT_NE(description("rg_count").find("счётчики"), std::string::npos);
  EXPECT_NE(description("search_list").find("Сохранённые"), std::string::npos);
  EXPECT_NE(description("take_screenshot").find("свёрнутые"), std::string::npos);
  EXPECT_NE(description("take_screenshot").find("'x,y,w,h'"), std::string::npos);
  EXPECT_EQ(description("batch_pr"),
            "Batch Changes 5.3: push + GitHub PR через libcurl или GitLab MR; нужен токен; dry_run для плана.");

  const auto pack = ToolRegistry().pack_tool_defs();
  const auto ext = ToolRegistry().extended_tool_defs();
  int dashes = 0;
  // Counts descriptions that hold at least one em dash, not the dashes themselves: two in one text
  // still add 1.
  for (const auto& d : pack) dashes += d["function"]["description"].get<std::string>().find("\u2014") != std::string::npos;
  EXPECT_EQ(dashes, 4);
  EXPECT_NE(description("aoci_health").find("\u2014"), std::string::npos);
  std::vector<int> qyx;
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (ext[i]["function"]["description"].get<std::string>().find(".qyx") != std::string::npos) qyx.push_back(int(i) + 1);
  // One-based positions, since the loop stores i + 1; the entry at index 4 is reported as 5.
  EXPECT_EQ(qyx, (std::vector<int>{5, 20, 45, 46}));
}

TEST(PluginManagerTool, Definition) {
  const ToolDef pm = ToolRegistry().plugin_manager_tool_def();
  EXPECT_EQ(tool_def_name(pm), "plugin_manager");
  const auto& p = pm["function"]["parameters"];
  EXPECT_EQ(p["required"], json({"action"}));
  EXPECT_EQ(keys_of(p["properties"]),
            (std::vector<std::string>{"action", "content", "id", "link", "path", "query", "sha256", "signature", "target", "url"}));
  // Object keys are sorted, but the enum is an array and keeps its order, so moving an action
  // fails here. The text also shows that action has no description.
  EXPECT_EQ(core::json_compact(p["properties"]["action"]),
            R"({"enum":["list","search","install_bundle","install_url","install","remove","enable","disable",)"
            R"("activate","deactivate","reload","read_file","write_file","daemon_start","daemon_stop",)"
            R"("daemon_restart","daemon_status","security_status","audit"],"type":"string"})");
  for (auto& [name, schema] : p["properties"].items()) {
    EXPECT_EQ(schema["type"], name == "link" ? "boolean" : "string") << name;
    // action is left out because it has no description, which the rule for the others would
    // demand. Of the remaining nine, id and query go without and seven must have one.
    if (name != "action") EXPECT_EQ(schema.contains("description"), name != "id" && name != "query") << name;
  }
  // The raw string needs the delimiter j because the text itself contains a closing bracket
  // followed by a quote, after base64, which would end a plain one.
  EXPECT_EQ(core::json_compact(p["properties"]["signature"]),
            R"j({"description":"Ed25519-подпись архива (base64)","type":"string"})j");
}

TEST(ToolPacks, PackOfTool) {
  struct Case {
    const char* name;
    const char* pack;
  } cases[] = {
      {"", "core"},          {"Git_status", "core"},     {"git", "core"},           {"knowledge", "core"},
      {"mcp", "core"},       {"search", "core"},         {"lint ", "core"},         {"plugin_x__y", "core"},
      {"plugin_manager", "core"}, {"aoci_health", "core"}, {"structural_edit", "core"}, {"json_query", "core"},
      {"git_", "git"},       {"cross_check", "git"},     {"cross_checkX", "git"},   {"ui_", "ui"},
      {"knowledge_x", "memory"}, {"semantic", "code"},   {"semanticfoo", "code"},   {"ast_grep", "code"},
      {"ast_grepx", "code"}, {"lint", "ops"},            {"aoci_query", "ops"},     {"mcp_a__b", "mcp"},
      {"search_symbols", "search"}, {"api_trace", "docs"},
  };
  // Near misses show where matching stops: "git_" is enough for git but "git" is not,
  // "semanticfoo" counts as code, while "lint" must match without the trailing blank. Case
  // matters, and unmatched names land in core.
  for (const auto& c : cases) {
    EXPECT_EQ(pack_of_tool(c.name), c.pack) << '"' << c.name << '"';
    // The registry answers the same, through the catalogue interface.
    EXPECT_EQ(ToolRegistry().pack_of_tool(c.name), c.pack) << '"' << c.name << '"';
  }

  std::map<std::string, int> counts;
  for (const auto& name : names_of(builtin_defs())) ++counts[std::string(pack_of_tool(name))];
  // The counts add up to 219, so each built-in tool is counted once. The 67 for core is by name
  // over all catalogues; that core_tool_defs also has 67 entries is a separate figure.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"core", 67}, {"code", 31}, {"ops", 28},   {"git", 25},   {"search", 15},
                                                 {"docs", 11}, {"spec", 9},  {"ui", 8},     {"web", 8},    {"coord", 5},
                                                 {"memory", 5}, {"fem", 4},  {"mcp", 3}}));
}

}  // namespace
}  // namespace qyx::catalog
