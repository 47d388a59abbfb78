// Tool definitions: the builders and their JSON form, the list operations, the figures and texts
// of the core catalogue, and the shape every definition must have to be a valid `tools` entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "catalog/tool_registry.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "server/tests/catalog/catalog_test_util.hpp"
#include "tests/fixtures/tools_entry_check.hpp"

namespace qyx::catalog {
namespace {

using nlohmann::json;
using test::find_def;
using test::named;
using test::names_of;

// The result refers into defs, so the list must outlive it; pass a named vector, not a temporary.
// For an unknown name it is a static null, on which a further lookup of "properties" throws.
const json& params_of(const std::vector<ToolDef>& defs, std::string_view name) {
  const ToolDef* d = find_def(defs, name);
  static const json missing;
  return d ? (*d)["function"]["parameters"] : missing;
}

// Returns a copy, unlike params_of. An unknown name gives "<missing>", which has neither an em
// dash nor a length expected below, so those checks fail instead of passing by accident.
std::string description_of(const std::vector<ToolDef>& defs, std::string_view name) {
  const ToolDef* d = find_def(defs, name);
  return d ? (*d)["function"]["description"].get<std::string>() : "<missing>";
}

TEST(ToolDefBuilders, FormAndKeyOrder) {
  // tool_def writes an empty required array. The argument-free core tools further down have no
  // such member at all, so the two forms are not interchangeable in exact comparisons.
  const ToolDef bare = tool_def("x", "d", json::object());
  EXPECT_EQ(core::json_compact(bare),
            R"({"function":{"description":"d","name":"x","parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"})");

  // An empty list of names must become [], not null or a missing member.
  EXPECT_EQ(tool_def_with_props("x", "d", json::object(), {})["function"]["parameters"]["required"], json::array());
  // Required names keep the order in which they were passed; sorting would put "content" first.
  EXPECT_EQ(tool_def_with_props("x", "d", json::object(), {"path", "content"})["function"]["parameters"]["required"],
            json({"path", "content"}));

  // Inserted as path, limit, all, and expected back as all, limit, path: the JSON object orders
  // its keys, so insertion order has no effect on the text sent.
  json props = json::object();
  props["path"] = {{"type", "string"}};
  props["limit"] = {{"type", "integer"}};
  props["all"] = {{"type", "boolean"}};
  EXPECT_EQ(core::json_compact(tool_def("t", "", props)["function"]["parameters"]["properties"]),
            R"({"all":{"type":"boolean"},"limit":{"type":"integer"},"path":{"type":"string"}})");
}

TEST(ToolCatalogOps, ListOperations) {
  // tool_def_name
  for (const json& v : {json(3), json{{"type", "function"}}, json{{"function", "x"}}, json{{"function", {{"name", 5}}}}})
    EXPECT_EQ(tool_def_name(v), "") << v.dump();

  // sort_tool_defs_by_name: bytes, a prefix first, stable, nameless in front.
  struct SortCase {
    // The vector is sorted in place, which is why the table is not const and the loop takes each
    // case by plain reference.
    std::vector<ToolDef> in;
    std::vector<std::string> out;
  } sorts[] = {
      {{named("git_log_search"), named("git_log")}, {"git_log", "git_log_search"}},
      {{named("list_tools"), named("list_directory")}, {"list_directory", "list_tools"}},
      {{named("a_x"), named("Z")}, {"Z", "a_x"}},
      {{named("b"), json{{"type", "function"}}, named("a")}, {"", "a", "b"}},
  };
  // Byte order puts "Z" (0x5A) before "a_x" (0x61), and a definition without a name sorts as the
  // empty string, ahead of "a".
  for (auto& c : sorts) {
    sort_tool_defs_by_name(c.in);
    EXPECT_EQ(names_of(c.in), c.out);
  }
  // Both grep entries have the same sort key, so only a stable sort is sure to keep "first" ahead
  // of "second". "a" moves to index 0, which leaves them at 1 and 2.
  std::vector<ToolDef> greps = {named("grep", "first"), named("a"), named("grep", "second")};
  sort_tool_defs_by_name(greps);
  EXPECT_EQ(greps[1]["function"]["description"], "first");
  EXPECT_EQ(greps[2]["function"]["description"], "second");

  // is_offered_tool: exactly the sixteen withheld names, case and length included.
  for (const char* hidden : {"local_fs", "docs_grep", "docs_read", "list_tools", "spec_status", "use_skill", "grep_files",
                             "search_files", "encode_base64", "decode_base64", "uuid_generate", "search_symbols",
                             "list_available_tools", "check_url", "aoci_build", "ast_grep_search"})
    EXPECT_FALSE(is_offered_tool(named(hidden))) << hidden;
  // Near misses of search_files differ by case, by one letter less and by one letter more, and all
  // stay offered. So do entries without a usable name: this check hides by name and does not weed
  // out malformed definitions.
  for (const json& d : {named("Search_files"), named("search_file"), named("search_filess"), named("read_file"),
                        json{{"type", "function"}}, json{{"function", {{"name", 1}}}}})
    EXPECT_TRUE(is_offered_tool(d)) << d.dump();

  // dedupe_tool_defs: the first of a name wins; nameless and non-object entries go.
  auto deduped = dedupe_tool_defs({named("x", "1"), named("y"), named("x", "2")});
  EXPECT_EQ(names_of(deduped), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(deduped[0]["function"]["description"], "1");
  // An empty name, an absent one and a numeric one all read as "" through tool_def_name. They are
  // dropped outright, not merged into one nameless entry, so only "k" is left.
  EXPECT_EQ(names_of(dedupe_tool_defs({named(""), json{{"function", json::object()}}, json{{"function", {{"name", 5}}}},
                                       named("k")})),
            std::vector<std::string>{"k"});
  EXPECT_TRUE(dedupe_tool_defs({}).empty());
  EXPECT_TRUE(dedupe_tool_defs({json(1), json("s"), json::array(), json()}).empty());

  // Pack groups: "stores" stands for four packs, each added once; nothing else changes.
  using Packs = std::vector<std::string>;
  // Expansion takes "stores" out, keeps the other names in place and appends those of spec, coord,
  // memory and search that are not there yet. {"spec","stores","memory"} becomes spec, memory and
  // then coord, search. Without "stores" the list is untouched, so the repeated "data" stays.
  const std::pair<Packs, Packs> groups[] = {
      {{"git", "stores", "memory", "stores"}, {"git", "memory", "spec", "coord", "search"}},
      {{"git"}, {"git"}},
      {{"stores"}, {"spec", "coord", "memory", "search"}},
      {{"spec", "stores", "memory"}, {"spec", "memory", "coord", "search"}},
      {{"stores", "coord", "search"}, {"coord", "search", "spec", "memory"}},
      {{"stores", "stores"}, {"spec", "coord", "memory", "search"}},
      {{"Stores"}, {"Stores"}},
      {{"data", "data"}, {"data", "data"}},
      {{}, {}},
  };
  for (const auto& [in, out] : groups) {
    const Packs before = in;
    EXPECT_EQ(expand_tool_groups(in), out) << ::testing::PrintToString(in);
    EXPECT_EQ(in, before);
  }
  // The group name "stores" is accepted alongside the packs it stands for, so a list can be
  // checked before it is expanded.
  for (const char* name : {"ui", "git", "web", "ops", "fem", "mcp", "core", "code", "docs", "data", "spec", "coord",
                           "memory", "search", "stores"})
    EXPECT_TRUE(is_tool_pack_name(name)) << name;
  // Matching is exact: neither upper case nor a trailing blank is forgiven, and the empty string
  // is no pack.
  for (const char* name : {"GIT", "nope", "", "git ", "AutoCAD"}) EXPECT_FALSE(is_tool_pack_name(name)) << name;
}

TEST(ToolCatalogOps, McpServerFilterMatchesTheServerName) {
  const std::vector<McpToolDef> defs = {{"S", named("mcp_S__x")}, {"SS", named("mcp_SS__x")}, {"S", named("mcp_S__")},
                                        {"", named("read_file")},  {"S", json{{"type", "function"}}},
                                        {"T", named("mcp_T__c")}};
  // An entry passes when its server equals "S" and its tool name begins with "mcp_S__". Nothing
  // needs to follow that prefix, so "mcp_S__" itself passes; the nameless entry of the same server
  // does not.
  EXPECT_EQ(names_of(filter_tool_defs(defs, {"S"})), (std::vector<std::string>{"mcp_S__x", "mcp_S__"}));
  // The output follows the order of defs, not of the filter: T is asked for first but comes last.
  EXPECT_EQ(names_of(filter_tool_defs(defs, {"T", "S"})), (std::vector<std::string>{"mcp_S__x", "mcp_S__", "mcp_T__c"}));
  // An empty filter means no filtering rather than no tools. Even the nameless entry and
  // read_file, which lacks the prefix, come through.
  EXPECT_EQ(names_of(filter_tool_defs(defs, {})),
            (std::vector<std::string>{"mcp_S__x", "mcp_SS__x", "mcp_S__", "read_file", "", "mcp_T__c"}));
  EXPECT_TRUE(filter_tool_defs(defs, {"s"}).empty());
  // A matching server is not enough on its own; the tool name must carry the prefix as well.
  EXPECT_TRUE(filter_tool_defs({{"S", named("read_file")}}, {"S"}).empty());

  // A server whose name holds "__" is told apart from the one its name begins with.
  const std::vector<McpToolDef> nested = {{"a", named("mcp_a__t")}, {"a__b", named("mcp_a__b__t")}};
  // "mcp_a__b__t" also begins with "mcp_a__", so the prefix alone would give this tool to server
  // "a". Comparing the stored server name keeps it out.
  EXPECT_EQ(names_of(filter_tool_defs(nested, {"a"})), std::vector<std::string>{"mcp_a__t"});
  EXPECT_EQ(names_of(filter_tool_defs(nested, {"a__b"})), std::vector<std::string>{"mcp_a__b__t"});
}

TEST(CoreCatalogue, EntriesAndRequiredMembers) {
  const auto core = ToolRegistry().core_tool_defs();
  // ASSERT, because the positions below are used as indexes up to 66 and a shorter list would be
  // read past its end.
  ASSERT_EQ(core.size(), 67u);
  const auto names = names_of(core);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 67u);
  for (auto [pos, name] : {std::pair{1, "local_exec"}, {23, "lesson_list"}, {24, "list_tools"}, {50, "state_write"},
                           {51, "skill"}, {56, "spawn_subtask"}, {67, "local_fs"}})
    EXPECT_EQ(names[pos - 1], name) << pos;

  auto again = ToolRegistry().core_tool_defs();
  EXPECT_EQ(again, core);
  // The edit is made to one result and looked for in another registry's, so state shared between
  // registries would show here.
  again[0]["function"]["name"] = "changed";
  EXPECT_EQ(ToolRegistry().core_tool_defs()[0]["function"]["name"], "local_exec");

  int without = 0, with = 0;
  for (const auto& d : core) {
    const auto& p = d["function"]["parameters"];
    // An entry whose required is empty or not an array falls into neither count. Since 18 + 49 =
    // 67, the totals also prove that the core catalogue has no such entry.
    if (!p.contains("required"))
      ++without;
    else if (p["required"].is_array() && !p["required"].empty())
      ++with;
  }
  EXPECT_EQ(without, 18);
  EXPECT_EQ(with, 49);
}

TEST(CoreCatalogue, Schemas) {
  const auto core = ToolRegistry().core_tool_defs();
  // Properties are sorted but required is an array in its own order, hence "kind" before "cmd"
  // there and after it above.
  EXPECT_EQ(core::json_compact(params_of(core, "local_exec")),
            R"({"properties":{"cmd":{"description":"команда/код","type":"string"},"cwd":{"type":"string"},)"
            R"("kind":{"enum":["cmd","ps1","bash","python"],"type":"string"}},"required":["kind","cmd"],"type":"object"})");
  // These ten tools take no arguments. With the eight below, whose arguments are all optional,
  // they make up the 18 core entries without a required member.
  for (const char* name : {"git_status", "job_list", "lesson_list", "list_tools", "uuid", "timestamp", "state_read",
                           "subagent_list", "todo_read", "spec_status"})
    EXPECT_EQ(core::json_compact(params_of(core, name)), R"({"properties":{},"type":"object"})") << name;
  for (const char* name : {"git_diff", "git_log", "git_checkpoint", "project_info", "check_project", "docs_list",
                           "mcp_list", "spec_constitution"}) {
    const auto& p = params_of(core, name);
    EXPECT_FALSE(p["properties"].empty()) << name;
    EXPECT_FALSE(p.contains("required")) << name;
  }

  EXPECT_EQ(params_of(core, "patch_file")["required"], json({"path", "start_line", "end_line", "content"}));
  EXPECT_EQ(params_of(core, "rename_symbol")["required"], json({"path", "line", "col", "new_name"}));
  const auto& job_start = params_of(core, "job_start")["properties"];
  EXPECT_EQ(test::keys_of(job_start), (std::vector<std::string>{"args", "kill_childs", "timeout_ms", "tool"}));
  EXPECT_EQ(test::keys_of(params_of(core, "mcp_list")["properties"]),
            (std::vector<std::string>{"include_schema", "limit", "query", "server"}));
  EXPECT_EQ(test::keys_of(job_start["kill_childs"]), (std::vector<std::string>{"description", "enum", "type"}));
  // The allowed values are the numbers 0 and 1, not booleans and not strings.
  EXPECT_EQ(core::json_compact(job_start["kill_childs"]["enum"]), "[0,1]");
  // The first "items" is the argument's name, the second the schema keyword for array elements.
  // The doubled braces build an object; single ones would build an array of two strings.
  EXPECT_EQ(params_of(core, "todo_write")["properties"]["items"]["items"], json({{"type", "object"}}));
  EXPECT_FALSE(params_of(core, "spawn_subtask")["properties"]["role"].contains("enum"));
  EXPECT_EQ(params_of(core, "spawn_subtask")["required"], params_of(core, "spawn_subagent")["required"]);
}

TEST(CoreCatalogue, TextsAreExact) {
  const auto core = ToolRegistry().core_tool_defs();
  struct Text {
    const char* name;
    std::size_t chars, bytes;
  } texts[] = {{"local_tool", 286, 388}, {"patch_file", 287, 456}, {"state_write", 96, 169}, {"web_search", 96, 130}};
  for (const auto& t : texts) {
    const std::string d = description_of(core, t.name);
    // Characters and bytes are both pinned because each misses some edits. Swapping an em dash for
    // a hyphen keeps the character count and takes two bytes away; local_tool has 286 characters
    // in 388 bytes.
    EXPECT_EQ(core::utf8_length(d), t.chars) << t.name;
    EXPECT_EQ(d.size(), t.bytes) << t.name;
  }
  // Entry i belongs to one-based position 51 + i and index 50 + i: the first, 116, is skill, and
  // the sixth, 51, is spawn_subtask at position 56. Inserting a tool in this range shifts the
  // figures after it.
  const std::size_t bytes_51_to_67[] = {116, 325, 111, 100, 53, 51, 46, 501, 192, 154, 108, 87, 97, 73, 120, 109, 101};
  for (std::size_t i = 0; i < 17; ++i)
    EXPECT_EQ(core[50 + i]["function"]["description"].get<std::string>().size(), bytes_51_to_67[i]) << 51 + i;

  struct Prop {
    const char* tool;
    const char* prop;
    std::size_t bytes;
  } props[] = {{"todo_write", "replace", 142}, {"mcp_list", "server", 79},        {"mcp_list", "query", 68},
               {"mcp_list", "limit", 69},      {"mcp_list", "include_schema", 48}, {"mcp_add", "command", 34}};
  for (const auto& p : props)
    EXPECT_EQ(params_of(core, p.tool)["properties"][p.prop]["description"].get<std::string>().size(), p.bytes)
        << p.tool << "." << p.prop;

  for (const char* name : {"local_tool", "read_file", "edit_file", "job_output", "lsp_definition", "web_search",
                           "web_fetch", "skill", "spawn_subagent", "subagent_output", "mcp_list"})
    EXPECT_NE(description_of(core, name).find("\u2014"), std::string::npos) << name;
}

TEST(CatalogueShape, EveryDefinitionIsAValidToolsEntry) {
  const auto all = test::builtin_defs();
  // Checked first so that an empty or shortened list cannot pass the shape check for want of
  // entries.
  ASSERT_EQ(all.size(), 219u);
  // The vector turns into one JSON array, the form in which a request carries its tools.
  qyx::testing::expect_valid_tools_entries(json(all));
}

}  // namespace
}  // namespace qyx::catalog
