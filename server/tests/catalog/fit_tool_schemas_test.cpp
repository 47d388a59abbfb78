// The schema budget: the measured text of a list and its counts, and the fit of over-budget
// lists (groups, order, the MCP cap, removal from the end, the report line on standard error)
// over synthetic tools and the core catalogue, with the real tokenizer.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/fit_tool_schemas.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/strings.hpp"
#include "llm/tokenizer.hpp"
#include "server/tests/catalog/catalog_test_util.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::catalog {
namespace {

using nlohmann::json;
using qyx::testing::ScopedEnv;
using test::named;
using test::names_of;

// Takes the second half of the measured pair, the token count; the first half is the length in
// code points.
std::uint64_t tokens(const std::vector<ToolDef>& defs) { return count_json_tokens(defs).second; }

std::string budget_line(std::size_t tools, std::uint64_t tok, std::uint64_t budget) {
  return "TOOL_SCHEMA_BUDGET: " + std::to_string(tools) + " tools, " + std::to_string(tok) + " tokens (budget " +
         std::to_string(budget) + ")\n";
}

// Runs the fit with the given budget; returns what it wrote to standard error.
std::string fit(std::vector<ToolDef>& defs, const std::string& budget, const char* mcp_max = nullptr) {
  // Both settings must be in place during the call, since this form of the fit takes its limits
  // from the environment. A null mcp_max leaves that variable unset.
  ScopedEnv b("QYX_SCHEMA_BUDGET_TOKENS", budget.c_str());
  ScopedEnv m("QYX_MCP_SCHEMA_MAX", mcp_max);
  ::testing::internal::CaptureStderr();
  fit_tool_schemas(defs);
  return ::testing::internal::GetCapturedStderr();
}

// An ungrouped tool large enough to put any small list over a budget.
ToolDef bulky() { return named("list_directory", std::string(20000, 'x')); }

TEST(CountJsonTokens, MeasuredText) {
  // An empty list is still measured as the two characters "[]".
  EXPECT_EQ(count_json_tokens({}), std::make_pair(std::uint64_t{2}, std::uint64_t{llm::count_tokens("[]")}));

  const std::vector<json> values = {json{{"b", "\x1f\t/я"}, {"a", 1}}, json("ж"), json::array({1, nullptr})};
  // The measured text is compact JSON with sorted keys. Control characters are escaped, while the
  // slash and Cyrillic letters stay as they are, which gives 39 code points in 41 bytes.
  const std::string text = "[{\"a\":1,\"b\":\"\\u001f\\t/я\"},\"ж\",[1,null]]";
  EXPECT_EQ(count_json_tokens(values), std::make_pair(std::uint64_t{core::utf8_length(text)},
                                                      std::uint64_t{llm::count_tokens(text)}));
  EXPECT_EQ(core::utf8_length(text), 39u);

  // Invalid UTF-8 is measured as the U+FFFD the request will carry.
  const std::string replaced = "[\"a\xEF\xBF\xBD" "b\"]";
  // The literal is split because "\xFFb" would be read as one longer hex escape. The result counts
  // 7: two brackets, two quotes, a, the replacement character and b.
  const std::vector<json> invalid = {json(std::string("a\xFF" "b"))};
  EXPECT_EQ(count_json_tokens(invalid),
            std::make_pair(std::uint64_t{7}, std::uint64_t{llm::count_tokens(replaced)}));
}

// A budget exactly equal to the size counts as fitting. The list is then left unsorted, the
// nameless entry 5 stays and no line is written.
TEST(FitToolSchemas, WithinBudgetNothingChanges) {
  std::vector<ToolDef> defs = {named("zeta"), named("mcp_s__b"), json(5), named("read_file"), named("plugin_x")};
  const auto before = defs;
  EXPECT_EQ(fit(defs, std::to_string(tokens(defs))), "");
  EXPECT_EQ(defs, before);
}

TEST(FitToolSchemas, BudgetZeroOnTheOfferedCoreList) {
  auto core = ToolRegistry().core_tool_defs();
  sort_tool_defs_by_name(core);
  std::erase_if(core, [](const ToolDef& d) { return !is_offered_tool(d); });
  // Stops here if the catalogue has changed size, since the expected names below rest on this
  // starting list.
  ASSERT_EQ(core.size(), 62u);
  const std::string err = fit(core, "0");
  // No list fits a budget of 0, so these 30 are the tools that the fit doesn't remove under the
  // plain setting. The report then shows their real size against 0.
  EXPECT_EQ(names_of(core),
            (std::vector<std::string>{"check_project", "edit_file", "find_symbol", "git_commit", "git_diff", "git_log",
                                      "git_status", "glob", "grep", "http_request", "job_kill", "job_list", "job_output",
                                      "job_start", "lesson_add", "local_exec", "local_tool", "lsp_references",
                                      "read_file", "run_python", "semantic_search", "skill", "spawn_subtask",
                                      "subagent_output", "todo_read", "todo_write", "tool_search", "web_fetch",
                                      "web_search", "write_file"}));
  EXPECT_EQ(err, budget_line(30, tokens(core), 0));
}

// Priority tools come first, then plugin_ tools, then those of MCP servers, each group sorted by
// name. mcp_list ranks with the priority tools in spite of its prefix. The bulky tool and the
// entry without a name belong to no group and are dropped.
TEST(FitToolSchemas, GroupsInOrderOverBudget) {
  std::vector<ToolDef> defs = {named("mcp_s__b"), bulky(),          named("plugin_z"), named("read_file"),
                               json{{"x", 1}},    named("mcp_s__a"), named("edit_file"), named("plugin_a"),
                               named("glob"),     named("mcp_list")};
  const std::vector<std::string> grouped = {"edit_file", "glob",     "mcp_list", "read_file",
                                            "plugin_a",  "plugin_z", "mcp_s__a", "mcp_s__b"};
  std::vector<ToolDef> expected;
  for (const auto& n : grouped) expected.push_back(*test::find_def(defs, n));
  // Exactly the size of the grouped list, so grouping alone reaches the budget and nothing is
  // removed from the end.
  const auto budget = tokens(expected);
  EXPECT_EQ(fit(defs, std::to_string(budget)), budget_line(8, budget, budget));
  EXPECT_EQ(defs, expected);
}

TEST(FitToolSchemas, McpCap) {
  // The bulky tool stands first so that the budget below can leave it out by starting at begin() +
  // 1.
  std::vector<ToolDef> base = {bulky(), named("mcp_add"), named("mcp_list"), named("mcp_status"), named("read_file")};
  for (int i = 0; i < 30; ++i) base.push_back(named("mcp_s__t" + std::to_string(i)));
  struct Case {
    const char* max;
    std::size_t servers;
  } cases[] = {{"0", 0}, {"abc", 24}, {nullptr, 24}, {"100", 30}, {"30", 30}, {"29", 29}};
  // Room for every tool but the bulky one.
  const std::string budget = std::to_string(tokens({base.begin() + 1, base.end()}));
  // The cap applies to server tools only: a malformed "abc" means the default of 24, 0 removes
  // them all, and 100 keeps the 30 there are.
  for (const auto& c : cases) {
    auto defs = base;
    fit(defs, budget, c.max);
    std::size_t servers = 0;
    for (const auto& n : names_of(defs)) servers += n.starts_with("mcp_s__");
    EXPECT_EQ(servers, c.servers) << (c.max ? c.max : "unset");
    // The extra 4 are mcp_add, mcp_list, mcp_status and read_file, which the cap doesn't count.
    EXPECT_EQ(defs.size(), c.servers + 4) << (c.max ? c.max : "unset");
  }
  // The first ones by name are kept: t0, t1, t10 ... in byte order.
  auto defs = base;
  fit(defs, budget, "3");
  EXPECT_EQ(names_of(defs),
            (std::vector<std::string>{"mcp_add", "mcp_list", "mcp_status", "read_file", "mcp_s__t0", "mcp_s__t1", "mcp_s__t10"}));
}

TEST(FitToolSchemas, RemovalFromTheEndStopsAtTheFirstFit) {
  const std::vector<ToolDef> input = {named("mcp_s__x"), named("plugin_b"), named("mcp_add"), named("mcp_s__y"), bulky(),
                                      named("read_file"), named("mcp_status"), named("plugin_a"), named("mcp_list")};
  // The grouped list, then what each removal leaves.
  std::vector<std::string> order = {"mcp_add", "mcp_list", "mcp_status", "read_file", "plugin_a", "plugin_b",
                                    "mcp_s__x", "mcp_s__y"};
  // Server tools go first, from the end, then the three mcp_ management tools, and only then the
  // plugins; read_file is what remains.
  const char* removal[] = {"mcp_s__y", "mcp_s__x", "mcp_status", "mcp_list", "mcp_add", "plugin_b", "plugin_a"};
  // k is the number of tools removed. Each round sets the budget to the exact size of the list
  // after k removals, so stopping one step early or late gives different names.
  for (std::size_t k = 0; k <= std::size(removal); ++k) {
    std::vector<std::string> want = order;
    for (std::size_t i = 0; i < k; ++i) std::erase(want, removal[i]);
    std::vector<ToolDef> want_defs;
    for (const auto& n : want) want_defs.push_back(named(n));
    auto defs = input;
    const auto budget = tokens(want_defs);
    EXPECT_EQ(fit(defs, std::to_string(budget)), budget_line(want.size(), budget, budget)) << k;
    EXPECT_EQ(names_of(defs), want) << k;
  }

  // Priority tools alone over the budget stay, and the line shows the excess.
  std::vector<ToolDef> heavy = {named("read_file", std::string(5000, 'r')), bulky(), named("plugin_a")};
  const std::string err = fit(heavy, "1");
  EXPECT_EQ(names_of(heavy), std::vector<std::string>{"read_file"});
  EXPECT_EQ(err, budget_line(1, tokens(heavy), 1));
  EXPECT_GT(tokens(heavy), 1u);

  // No grouped tool: nothing is left.
  std::vector<ToolDef> none = {bulky(), named("zeta"), json(1)};
  // The empty result is reported with the tokens of "[]", not as zero.
  EXPECT_EQ(fit(none, "5"), budget_line(0, llm::count_tokens("[]"), 5));
  EXPECT_TRUE(none.empty());
}

// A window allows a quarter of its size: 16384 gives 4096 and 8192 gives 2048. The flag is set
// only when that share is below the setting, so 48000, whose quarter is exactly 12000, leaves it
// false, as does a setting of 1000. A window of 0 puts no bound on the setting.
TEST(FitToolSchemas, AWindowsShareBoundsTheBudgetAndThenThePriorityToolsGiveWay) {
  struct Case {
    const char* setting;
    std::uint64_t window;
    SchemaBudget want;
  } cases[] = {
      {nullptr, 0, {12000, false}},       {nullptr, 131072, {12000, false}}, {nullptr, 48000, {12000, false}},
      {nullptr, 16384, {4096, true}},     {nullptr, 8192, {2048, true}},     {"1000", 8192, {1000, false}},
  };
  for (const auto& c : cases) {
    ScopedEnv b("QYX_SCHEMA_BUDGET_TOKENS", c.setting);
    EXPECT_EQ(schema_budget_for_window(c.window), c.want) << c.window;
  }

  // Past the setting the priority tools stay; past a window's share they go from the end of their
  // order of importance, read_file last of all.
  const std::vector<ToolDef> all = {named("read_file", std::string(300, 'r')), named("aoci_health", std::string(300, 'a')),
                                    named("grep", std::string(300, 'g')), named("plugin_manager"), bulky()};
  // Passes the budget directly, without the environment, and captures the report line only to keep
  // it off the console.
  auto fitted = [&](SchemaBudget budget) {
    std::vector<ToolDef> defs = all;
    ::testing::internal::CaptureStderr();
    fit_tool_schemas(defs, budget);
    (void)::testing::internal::GetCapturedStderr();
    return names_of(defs);
  };
  // Room for read_file and grep with 5 tokens to spare, too little for the long description of
  // aoci_health.
  const std::uint64_t two = tokens({all[0], all[2]}) + 5;
  EXPECT_EQ(fitted({two, false}), (std::vector<std::string>{"aoci_health", "grep", "read_file"}));
  EXPECT_EQ(fitted({two, true}), (std::vector<std::string>{"grep", "read_file"}));
  // Even with the flag set and a budget nothing can meet, the last priority tool is kept.
  EXPECT_EQ(fitted({1, true}), (std::vector<std::string>{"read_file"}));
}

TEST(FitToolSchemas, ConcurrentFitsWriteWholeLines) {
  // Set once before the threads start; the environment is shared by the whole process, so they
  // must only read it.
  ScopedEnv b("QYX_SCHEMA_BUDGET_TOKENS", "0");
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 5; ++i) {
          // zeta belongs to no group and is dropped, so each report says 1 tool. The description
          // length differs per thread, which is why the check below leaves out the token count.
          std::vector<ToolDef> defs = {named("read_file", std::string(100 * (t + 1), 'q')), named("zeta")};
          fit_tool_schemas(defs);
        }
      });
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    const std::string line = err.substr(start, nl - start);
    EXPECT_TRUE(line.starts_with("TOOL_SCHEMA_BUDGET: 1 tools, ") && line.ends_with(" tokens (budget 0)")) << line;
  }
  // 8 threads times 5 fits, one line each.
  EXPECT_EQ(lines, 40u);
  // Nothing may follow the last newline, so no line was left unfinished.
  EXPECT_EQ(start, err.size());
}

}  // namespace
}  // namespace qyx::catalog
