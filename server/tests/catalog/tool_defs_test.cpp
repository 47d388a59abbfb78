// Tool definitions: the builders and their JSON form, and the list operations.
#include <gtest/gtest.h>

#include "common/core/json_write.hpp"
#include "server/tests/catalog/catalog_test_util.hpp"

namespace qyx::catalog {
namespace {

using nlohmann::json;
using test::named;
using test::names_of;

TEST(ToolDefBuilders, FormAndKeyOrder) {
  const ToolDef bare = tool_def("x", "d", json::object());
  EXPECT_EQ(core::json_compact(bare),
            R"({"function":{"description":"d","name":"x","parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"})");

  EXPECT_EQ(tool_def_with_props("x", "d", json::object(), {})["function"]["parameters"]["required"], json::array());
  EXPECT_EQ(tool_def_with_props("x", "d", json::object(), {"path", "content"})["function"]["parameters"]["required"],
            json({"path", "content"}));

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
    std::vector<ToolDef> in;
    std::vector<std::string> out;
  } sorts[] = {
      {{named("git_log_search"), named("git_log")}, {"git_log", "git_log_search"}},
      {{named("list_tools"), named("list_directory")}, {"list_directory", "list_tools"}},
      {{named("a_x"), named("Z")}, {"Z", "a_x"}},
      {{named("b"), json{{"type", "function"}}, named("a")}, {"", "a", "b"}},
  };
  for (auto& c : sorts) {
    sort_tool_defs_by_name(c.in);
    EXPECT_EQ(names_of(c.in), c.out);
  }
  std::vector<ToolDef> greps = {named("grep", "first"), named("a"), named("grep", "second")};
  sort_tool_defs_by_name(greps);
  EXPECT_EQ(greps[1]["function"]["description"], "first");
  EXPECT_EQ(greps[2]["function"]["description"], "second");

  // is_offered_tool: exactly the sixteen withheld names, case and length included.
  for (const char* hidden : {"local_fs", "docs_grep", "docs_read", "list_tools", "spec_status", "use_skill", "grep_files",
                             "search_files", "encode_base64", "decode_base64", "uuid_generate", "search_symbols",
                             "list_available_tools", "check_url", "aoci_build", "ast_grep_search"})
    EXPECT_FALSE(is_offered_tool(named(hidden))) << hidden;
  for (const json& d : {named("Search_files"), named("search_file"), named("search_filess"), named("read_file"),
                        json{{"type", "function"}}, json{{"function", {{"name", 1}}}}})
    EXPECT_TRUE(is_offered_tool(d)) << d.dump();

  // dedupe_tool_defs: the first of a name wins; nameless and non-object entries go.
  auto deduped = dedupe_tool_defs({named("x", "1"), named("y"), named("x", "2")});
  EXPECT_EQ(names_of(deduped), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(deduped[0]["function"]["description"], "1");
  EXPECT_EQ(names_of(dedupe_tool_defs({named(""), json{{"function", json::object()}}, json{{"function", {{"name", 5}}}},
                                       named("k")})),
            std::vector<std::string>{"k"});
  EXPECT_TRUE(dedupe_tool_defs({}).empty());
  EXPECT_TRUE(dedupe_tool_defs({json(1), json("s"), json::array(), json()}).empty());

  // Pack groups and the MCP server filter.
  EXPECT_EQ(expand_tool_groups({"git", "stores", "memory", "stores"}),
            (std::vector<std::string>{"git", "memory", "spec", "coord", "search"}));
  EXPECT_EQ(expand_tool_groups({"git"}), std::vector<std::string>{"git"});
  const std::vector<ToolDef> defs = {named("mcp_S__a"), named("mcp_SS__b"), named("mcp_T__c"), named("read_file")};
  EXPECT_EQ(names_of(filter_tool_defs(defs, {"S"})), std::vector<std::string>{"mcp_S__a"});
  EXPECT_EQ(filter_tool_defs(defs, {}).size(), 4u);
}

}  // namespace
}  // namespace qyx::catalog
