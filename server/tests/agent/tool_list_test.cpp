// The tool list of a round: the client's MCP catalogue through a fake hub that plays the
// client, its cache on a fake clock, the definitions built from it, and the order and filters
// of the whole list over a small fake catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/mcp_catalog.hpp"
#include "agent/tool_list.hpp"
#include "catalog/tool_catalog.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/env.hpp"
#include "common/core/json_write.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::agent {
using qyx::testing::ScopedEnv;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Plays the desktop client: answers from a script, then the fallback; or never answers.
class FakeHub : public hub::HubDispatch {
 public:
  // One recorded job. The time comes from the real steady clock, not from FakeClock, so a test can
  // measure the real pause between two jobs.
  struct Call {
    std::string kind;
    json args;
    std::uint64_t limit = 0;
    Clock::time_point at;
  };

  std::expected<json, std::string> dispatch_job(std::string_view kind, const json& args, std::uint64_t limit,
                                                std::stop_token stop) override {
    // Held for the whole call, except while a silent job waits: the wait below releases it, so
    // calls() can still be read while that job hangs.
    std::unique_lock lk(mu_);
    calls_.push_back({std::string(kind), args, limit, Clock::now()});
    if (silent) {
      std::condition_variable_any cv;
      // The predicate is false for good, so only a stop request ends this wait. The _any variant
      // is needed because std::condition_variable has no wait that takes a stop token.
      cv.wait(lk, stop, [] { return false; });
      saw_stop = true;
      return std::unexpected(std::string("stopped"));
    }
    // Scripted answers are used up front first; after the last one each further job gets the
    // fallback, which is copied and stays in place.
    if (!script.empty()) {
      auto r = std::move(script.front());
      script.pop_front();
      return r;
    }
    return fallback;
  }

  // Returns a copy made under the lock, since a job may still be running on another thread.
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  std::deque<std::expected<json, std::string>> script;
  // An error by default: a test that sets neither script nor fallback sees each of its jobs fail.
  std::expected<json, std::string> fallback = std::unexpected(std::string("no client connected"));
  bool silent = false;
  // Atomic because the test polls it without taking the lock.
  std::atomic<bool> saw_stop{false};

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Tests put the name of the source into the description, so that of two definitions with the same
// name they can tell which one was kept.
json def(const std::string& name, const std::string& description = "") {
  return json{{"type", "function"},
              {"function", {{"name", name}, {"description", description}, {"parameters", {{"type", "object"}}}}}};
}

std::vector<std::string> names_of(const std::vector<llm::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.emplace_back(catalog::tool_def_name(d));
  return out;
}

std::vector<std::string> names_of(const std::vector<McpToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.emplace_back(catalog::tool_def_name(d.def));
  return out;
}

// The MCP tools of a list, by name (the fake fit reverses the list).
std::vector<std::string> mcp_names(const std::vector<llm::ToolDef>& defs) {
  std::vector<std::string> out;
  for (auto& n : names_of(defs))
    if (n.starts_with("mcp_")) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

class FakeCatalog : public catalog::ToolCatalog {
 public:
  std::vector<ToolDef> core_tool_defs() const override { return core; }
  std::vector<ToolDef> pack_tool_defs() const override { return pack; }
  std::vector<ToolDef> extended_tool_defs() const override { return extended; }
  ToolDef plugin_manager_tool_def() const override { return def("plugin_manager", "manager"); }
  // Marks the definition instead of shortening it, which shows which definitions passed through
  // compaction.
  void compact_tool_schema(ToolDef& d) const override { d["function"]["compacted"] = true; }
  // Records what it was given and answers it reversed, so a test can tell it ran last.
  Fitted fit_tool_schemas(std::vector<ToolDef> defs, const catalog::SchemaBudget&) const override {
    // Runs inside the build and before anything is recorded, so a test can hold a build open here.
    if (on_fit) on_fit();
    fit_input = names_of(defs);
    std::reverse(defs.begin(), defs.end());
    return {std::move(defs), {}};
  }
  std::string output_stamp() const override { return stamp; }

  std::vector<ToolDef> core, pack, extended;
  std::string stamp;  // a test that changes the definitions changes it too
  std::function<void()> on_fit;
  mutable std::vector<std::string> fit_input;

 protected:
  // Just two packs: git_log and git_diff fall into "git" although one comes from the pack list and
  // the other from the extended list; a name such as zeta falls into "core".
  std::string_view catalog_pack_of(std::string_view name) const override {
    return name.starts_with("git_") ? "git" : "core";
  }
};

// With nullopt the "enabled" key is left out altogether, which is a different input from false.
json server(const std::string& name, std::optional<bool> enabled, std::vector<json> tools) {
  json s = {{"name", name}, {"tools", tools}};
  if (enabled) s["enabled"] = *enabled;
  return s;
}
json tool(const std::string& name) { return json{{"name", name}, {"description", "d"}}; }

// Time that moves only through advance(). It starts at 1000 s. The counter sits behind a
// shared_ptr that clock() copies into its function, so the cache sees later advances and the
// function stays valid on its own.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
  McpCatalogCache::Clock clock() const {
    return [ns = ns] { return Clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  void advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

class ToolListTest : public ::testing::Test {
 protected:
  ToolListTest() : cache(clock.clock()) {
    // The same object is kept twice: as FakeCatalog, so tests can edit its lists, and in the
    // sources, where the build reads it. Edits through the first therefore reach the next build.
    auto cat = std::make_shared<FakeCatalog>();
    catalog = cat;
    sources.catalog = cat;
    sources.mcp_cache = &cache;
    hub_ = std::make_shared<FakeHub>();
  }

  // Passes no plugin ids; build_packs and shared() below pass "p1".
  std::vector<llm::ToolDef> build(const std::vector<std::string>& filter = {}, const std::vector<std::string>& packs = {}) {
    return build_tool_list(sources, hub_, filter, packs, {});
  }

  // Must stay declared before the cache: members are built in declaration order, and the cache's
  // initializer calls clock.clock().
  FakeClock clock;
  McpCatalogCache cache;
  std::shared_ptr<FakeCatalog> catalog;
  ToolListSources sources;
  std::shared_ptr<FakeHub> hub_;
  // Null stands for an unset variable, so a value in the shell that runs the tests cannot change
  // the results.
  ScopedEnv full_{"QYX_MCP_FULL", nullptr};
  ScopedEnv compact_{"QYX_COMPACT_TOOLS", nullptr};
};

// "__none__" on its own, even repeated, asks the client nothing. Next to a real name it has no
// effect, so {"__none__", "S"} costs one job and gives S. An empty filter takes the servers that
// say enabled: true; D says false and M says nothing, so both drop out.
TEST_F(ToolListTest, McpFilterChoosesServers) {
  const json catalogue = {{"servers",
                           {server("A", true, {tool("a1")}), server("S", true, {tool("s1")}),
                            server("D", false, {tool("d1")}), server("M", std::nullopt, {tool("m1")})}}};
  struct Case {
    std::vector<std::string> filter;
    std::size_t jobs;
    std::vector<std::string> tools;
  } cases[] = {
      {{"__none__"}, 0, {}},
      {{"__none__", "__none__"}, 0, {}},
      {{"__none__", "S"}, 1, {"mcp_S__s1"}},
      {{}, 1, {"mcp_A__a1", "mcp_S__s1"}},
  };
  for (const auto& c : cases) {
    // Each case needs its own cache and hub: a catalogue cached by the case before would answer
    // without a job and spoil the count.
    McpCatalogCache fresh(clock.clock());
    sources.mcp_cache = &fresh;
    hub_ = std::make_shared<FakeHub>();
    hub_->fallback = catalogue;
    auto list = build(c.filter);
    EXPECT_EQ(hub_->calls().size(), c.jobs) << ::testing::PrintToString(c.filter);
    EXPECT_EQ(mcp_names(list), c.tools) << ::testing::PrintToString(c.filter);
  }
}

TEST_F(ToolListTest, FetchesWhileLoadingThenCachesFor120Seconds) {
  const json tools = {{"servers", {server("S", true, {tool("echo")})}}};
  // Two answers that are still loading, then the real one. The second already names a server, yet
  // it is not taken, because its loading flag is set.
  hub_->script = {json{{"loading", true}, {"servers", json::array()}},
                  json{{"loading", true}, {"servers", {server("S", true, {})}}}, tools};
  EXPECT_EQ(mcp_names(build()), std::vector<std::string>{"mcp_S__echo"});
  auto calls = hub_->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].kind, "local_mcp_catalog");
    EXPECT_EQ(calls[i].args, json({{"servers", json::array()}}));
    EXPECT_EQ(calls[i].limit, 30u);
    if (i > 0) {
      // Only a lower bound, so a slow machine cannot break it. The pauses pass in real time, as
      // the fake clock stands still here.
      EXPECT_GE(calls[i].at - calls[i - 1].at, 290ms);
    }
  }
  ASSERT_TRUE(cache.stored());
  EXPECT_EQ(names_of(cache.stored()->first), std::vector<std::string>{"mcp_S__echo"});

  // At an age of 119 s the list is still used and the job count stays at 3. One second more makes
  // 120 s, which already counts as expired, so the limit itself is outside the valid range.
  clock.advance(119s);
  EXPECT_EQ(mcp_names(build()), std::vector<std::string>{"mcp_S__echo"});
  EXPECT_EQ(hub_->calls().size(), 3u);

  clock.advance(1s);
  // A single answer is enough: it is final, so the count goes from 3 to 4 and the failing fallback
  // is not reached.
  hub_->script = {json{{"servers", {server("S", true, {tool("other")})}}}};
  EXPECT_EQ(mcp_names(build()), std::vector<std::string>{"mcp_S__other"});
  EXPECT_EQ(hub_->calls().size(), 4u);
}

// An answer of a client done loading is final, whatever it lists: only "loading" asks again.
TEST_F(ToolListTest, AnAnswerWithoutToolsIsFinalOnceTheClientHasLoaded) {
  const json answers[] = {
      {{"servers", {server("S", true, {}), server("T", false, {tool("x")})}}},
      {{"loading", false}, {"servers", json::array()}},
      {{"servers", {server("T", false, {tool("x")})}}},
      json::object(),
  };
  // The cases share the fixture's cache. Each one still costs a job, which shows that the empty
  // result before it was not kept; a cached empty list would hide the client's tools for two
  // minutes.
  for (const auto& answer : answers) {
    hub_ = std::make_shared<FakeHub>();
    hub_->fallback = answer;
    EXPECT_TRUE(mcp_names(build()).empty()) << answer.dump();
    EXPECT_EQ(hub_->calls().size(), 1u) << answer.dump();
    EXPECT_FALSE(cache.stored());
  }
}

TEST_F(ToolListTest, FailingJobsStopAfterEightAndKeepTheOldCache) {
  // Shortens the real wait between the tries; the number of tries stays as it is.
  sources.mcp_limits.pause = 5ms;
  // Nothing cached before: nothing cached after.
  EXPECT_TRUE(mcp_names(build()).empty());
  EXPECT_EQ(hub_->calls().size(), 8u);
  EXPECT_FALSE(cache.stored());

  // An old list stays as it was, and is not offered.
  cache.store({{"old", def("mcp_old__t")}});
  // The time on the fake clock at which the old list was stored. Comparing it at the end shows
  // that failing jobs neither replace the list nor renew its age.
  const auto stored_at = cache.stored()->second;
  // 500 s is past the 120 s limit, so the build asks again: eight more failures bring the count
  // from 8 to 16.
  clock.advance(500s);
  EXPECT_TRUE(mcp_names(build()).empty());
  EXPECT_EQ(hub_->calls().size(), 16u);
  ASSERT_TRUE(cache.stored());
  EXPECT_EQ(names_of(cache.stored()->first), std::vector<std::string>{"mcp_old__t"});
  EXPECT_EQ(cache.stored()->second, stored_at);
}

// A client that answers "loading" gets more patience than one whose jobs fail: 34 jobs against 8.
// After the last one the build goes on without MCP tools instead of failing.
TEST_F(ToolListTest, LoadingClientIsAskedAtMost34Times) {
  sources.mcp_limits.pause = 1ms;
  hub_->fallback = json{{"loading", true}, {"servers", json::array()}};
  EXPECT_TRUE(mcp_names(build()).empty());
  EXPECT_EQ(hub_->calls().size(), 34u);
}

TEST_F(ToolListTest, SilentClientIsDroppedAtTheStepDeadline) {
  // The limit is real time, so the test shortens it to 1 s.
  sources.mcp_limits.step_deadline = 1s;
  hub_->silent = true;
  const auto t0 = Clock::now();
  auto list = build();
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(mcp_names(list).empty());
  // The bounds are loose on purpose: slightly under 1 s for timer error, and 20 s for a busy
  // machine. The upper one is still far below the default of 60 s, so a build that ignored the
  // shorter limit would fail here.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(hub_->calls().size(), 1u);
  // The dropped wait raised the job's stop token, which ends the hub's wait.
  for (int i = 0; i < 1000 && !hub_->saw_stop; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hub_->saw_stop);
  // Checks the default itself, since the test above ran with its own value.
  EXPECT_EQ(kMcpStepDeadline, 60s);
}

// Each tool becomes mcp_<server>__<tool> with "[MCP <server>] " before its description; a
// description that is missing or not text leaves just the prefix. An inputSchema that is an object
// is kept, and gains type "object" if it has no type. Null acts like an empty object: it gets the
// type but no "properties". A missing schema, a number, text, an array or a boolean is replaced by
// the full empty object.
TEST(McpToolDefs, DefinitionsFromCatalogueTools) {
  const json empty_object = {{"properties", json::object()}, {"type", "object"}};
  struct Case {
    json tool;
    std::string description;
    json parameters;
  } cases[] = {
      {{{"name", "t"}, {"description", "Echo"}}, "[MCP S] Echo", empty_object},
      {{{"name", "t"}}, "[MCP S] ", empty_object},
      {{{"name", "t"}, {"description", 5}}, "[MCP S] ", empty_object},
      {{{"name", "t"}, {"inputSchema", nullptr}}, "[MCP S] ", {{"type", "object"}}},
      {{{"name", "t"}, {"inputSchema", {{"properties", json::object()}}}}, "[MCP S] ", empty_object},
      {{{"name", "t"}, {"inputSchema", {{"type", "string"}, {"x", 1}}}}, "[MCP S] ", {{"type", "string"}, {"x", 1}}},
      {{{"name", "t"}, {"inputSchema", 3}}, "[MCP S] ", empty_object},
      {{{"name", "t"}, {"inputSchema", "text"}}, "[MCP S] ", empty_object},
      {{{"name", "t"}, {"inputSchema", json::array({1})}}, "[MCP S] ", empty_object},
      {{{"name", "t"}, {"inputSchema", true}}, "[MCP S] ", empty_object},
  };
  for (const auto& c : cases) {
    auto defs = mcp_tool_defs({{"servers", {server("S", true, {c.tool})}}});
    ASSERT_EQ(defs.size(), 1u) << c.tool.dump();
    EXPECT_EQ(defs[0].server, "S");
    EXPECT_EQ(defs[0].def, json({{"type", "function"},
                             {"function", {{"name", "mcp_S__t"}, {"description", c.description}, {"parameters", c.parameters}}}}))
        << c.tool.dump();
  }

  // Tools without a text name, non-object tools and servers, and bad catalogues give nothing;
  // the rest comes sorted by name.
  auto defs = mcp_tool_defs({{"servers",
                              {server("S", true, {tool("zed"), json{{"name", 7}}, json{{"description", "x"}}, json(3), tool("abc")}),
                               json("not a server")}}});
  EXPECT_EQ(names_of(defs), (std::vector<std::string>{"mcp_S__abc", "mcp_S__zed"}));
  EXPECT_TRUE(mcp_tool_defs(json::array()).empty());
  EXPECT_TRUE(mcp_tool_defs({{"servers", json::object()}}).empty());
}

// Only the exact value "1" lifts the restriction; "true" leaves it on. A server called "Autocad"
// is not restricted, so it offers both tools without the variable.
TEST(McpToolDefs, AutocadOffersOnlyItsListUnlessFull) {
  const json two = json::array({tool("entity_list"), tool("explode_everything")});
  struct Case {
    const char* server;
    const char* full;
    std::vector<std::string> tools;
  } cases[] = {
      {"autocad", nullptr, {"entity_list"}},
      {"autocad", "true", {"entity_list"}},
      {"autocad", "1", {"entity_list", "explode_everything"}},
      {"Autocad", nullptr, {"entity_list", "explode_everything"}},
  };
  for (const auto& c : cases) {
    // Set anew for each case and gone at the end of the loop body, so no case sees the value of
    // the one before.
    ScopedEnv full("QYX_MCP_FULL", c.full);
    std::vector<std::string> expected;
    for (const auto& t : c.tools) expected.push_back(std::string("mcp_") + c.server + "__" + t);
    EXPECT_EQ(names_of(mcp_tool_defs({{"servers", {server(c.server, true, two)}}})), expected)
        << c.server << " " << (c.full ? c.full : "unset");
  }
}

// Tool names are compared exactly too, so "Entity_list" is refused. For a server with another name
// the list does not apply at all, and "shell" passes.
TEST(McpToolDefs, AutocadAllowListComparesTheServerNameExactly) {
  struct Case {
    const char* server;
    const char* tool;
    bool allowed;
  } cases[] = {
      {"autocad", "entity_list", true},   {"autocad", "arch_window", true}, {"autocad", "shell", false},
      {"autocad", "Entity_list", false},  {"AutoCAD", "shell", true},       {"autocad2", "shell", true},
  };
  for (const auto& c : cases) EXPECT_EQ(autocad_tool_allowed(c.server, c.tool), c.allowed) << c.server << " " << c.tool;
}

// Names overlap on purpose: dup is in core and pack, mcp_S__echo in core and on the server, alpha
// in extended and plugin, plugin_manager in the catalogue and plugin. The descriptions show which
// source won.
class ToolListOrderTest : public ToolListTest {
 protected:
  ToolListOrderTest() {
    catalog->core = {def("zeta"), def("grep_files"), def("dup", "core"), def("mcp_S__echo", "core")};
    catalog->pack = {def("git_log"), def("dup", "pack")};
    catalog->extended = {def("list_tools"), def("alpha", "extended"), def("git_diff")};
    // Reads extra_plugin on each call, so a test can change the plugin tools between two builds;
    // it also records the ids it was asked for.
    sources.plugin_tool_defs = [this](const std::vector<std::string>& ids) {
      plugin_ids = ids;
      std::vector<llm::ToolDef> defs{def("plugin_b"), def("alpha", "plugin"), def("plugin_manager", "plugin")};
      if (extra_plugin) defs.push_back(def("plugin_c"));
      return defs;
    };
    // "other" stands before "echo" so that the expected order can only come from sorting.
    hub_->fallback = json{{"servers", {server("S", true, {tool("other"), tool("echo")})}}};
  }

  std::vector<llm::ToolDef> build_packs(const std::vector<std::string>& packs) {
    return build_tool_list(sources, hub_, {}, packs, {"p1"});
  }

  // Gives a visible marker for an absent tool, so the comparison fails with a readable message.
  static std::string description(const std::vector<llm::ToolDef>& list, const std::string& name) {
    for (const auto& d : list)
      if (catalog::tool_def_name(d) == name) return d["function"]["description"];
    return "<missing>";
  }

  std::vector<std::string> plugin_ids;
  bool extra_plugin = false;
};

TEST_F(ToolListOrderTest, SortedHiddenRemovedEarlierSourceWinsAndFitRunsLast) {
  auto list = build_packs({});
  // Catalogue and MCP tools come sorted by name, then plugin_manager, then the plugin tools in
  // their source's own order. Of the three plugin tools only plugin_b is left, as alpha and
  // plugin_manager are already taken. grep_files and list_tools are the hidden ones.
  const std::vector<std::string> expected = {"alpha", "dup",  "git_diff",       "git_log", "mcp_S__echo",
                                             "mcp_S__other", "zeta", "plugin_manager", "plugin_b"};
  EXPECT_EQ(catalog->fit_input, expected);
  auto names = names_of(list);
  // Undoes the reversal made by the fake fit; if the build sorted again after the fit, this
  // comparison would fail.
  std::reverse(names.begin(), names.end());
  EXPECT_EQ(names, expected);  // the fit's answer is the result
  EXPECT_EQ(plugin_ids, std::vector<std::string>{"p1"});
  EXPECT_EQ(description(list, "dup"), "core");
  EXPECT_EQ(description(list, "mcp_S__echo"), "core");
  EXPECT_EQ(description(list, "alpha"), "extended");
  EXPECT_EQ(description(list, "plugin_manager"), "manager");
}

TEST_F(ToolListOrderTest, CompactionUnlessExactlyZero) {
  // "false" still compacts; only "0" turns it off. The loop also covers the MCP and plugin tools,
  // so they must pass through compaction like the catalogue's.
  struct Case {
    const char* value;
    bool compacted;
  } cases[] = {{nullptr, true}, {"false", true}, {"1", true}, {"0", false}};
  for (const auto& c : cases) {
    ScopedEnv env("QYX_COMPACT_TOOLS", c.value);
    auto list = build_packs({});
    for (const auto& d : list) {
      std::string name(catalog::tool_def_name(d));
      if (name == "plugin_manager") continue;  // the catalogue's own definition, not compacted here
      EXPECT_EQ(d["function"].contains("compacted"), c.compacted) << name << " " << (c.value ? c.value : "unset");
    }
  }
}

TEST_F(ToolListOrderTest, PackFilterSparesPluginTools) {
  // The filter removes the extended alpha, whose pack is "core". The name is then free, so the
  // plugin's alpha comes through, in the plugin source's order after plugin_b. plugin_manager
  // stays and is still the catalogue's own.
  auto git = build_packs({"git"});
  EXPECT_EQ(catalog->fit_input, (std::vector<std::string>{"git_diff", "git_log", "plugin_manager", "plugin_b", "alpha"}));
  EXPECT_EQ(description(git, "alpha"), "plugin");
  EXPECT_EQ(description(git, "plugin_manager"), "manager");

  // MCP tools form a pack of their own: naming "git" dropped them, naming "mcp" keeps them and
  // drops the git tools and zeta.
  build_packs({"mcp"});
  EXPECT_EQ(catalog->fit_input,
            (std::vector<std::string>{"mcp_S__echo", "mcp_S__other", "plugin_manager", "plugin_b", "alpha"}));
}

// The shared lists over the same fake catalogue: a list equal to a fresh build, kept for the same
// input, built again for a change of any one input.
class SharedToolListTest : public ToolListOrderTest {
 protected:
  SharedToolListTest() {
    catalog->stamp = std::to_string(reinterpret_cast<std::uintptr_t>(this));  // a fresh catalogue state
    // Filling the cache here, with a clock that stands still, lets builds find the MCP tools
    // without a hub job. Two servers are needed so that the filter {"T"} gives a different list.
    cache.store(mcp_tool_defs(json{{"servers", {server("S", true, {tool("echo")}), server("T", true, {tool("x")})}}}));
  }
  SharedToolList shared(const std::vector<std::string>& filter = {}, const std::vector<std::string>& packs = {},
                        catalog::SchemaBudget budget = {100, false}) {
    return shared_tool_list(sources, hub_, filter, packs, {"p1"}, {}, budget);
  }
  // Unset means the shared cache is in use; "0" turns it off, as a later test shows.
  ScopedEnv cache_{"QYX_TOOL_LIST_CACHE", nullptr};
};

TEST_F(SharedToolListTest, OneBuildPerInputAndTheSameBytesAsABuild) {
  const auto first = shared();
  EXPECT_EQ(first->defs, build_tool_list(sources, hub_, {}, {}, {"p1"}, {}, {100, false}));
  EXPECT_EQ(first->text, core::json_compact(json(first->defs)));
  const auto builds = tool_list_cache_counts().builds;
  // Compares the pointers, so it asks for the very same list object and not just for equal
  // contents.
  EXPECT_EQ(shared(), first) << "the same input, the kept list";
  EXPECT_EQ(tool_list_cache_counts().builds, builds);

  // Each change of one input, then the input of `first` again: a new list each time, and the
  // same bytes as a build of that input.
  struct Change {
    const char* what;
    // The first function goes through the shared cache, the second builds the same input directly,
    // so a list kept under the wrong input would show up as a difference.
    std::function<SharedToolList()> ask;
    std::function<std::vector<llm::ToolDef>()> fresh;
  } changes[] = {
      {"packs", [&] { return shared({}, {"git"}); }, [&] { return build_tool_list(sources, hub_, {}, {"git"}, {"p1"}, {}, {100, false}); }},
      {"mcp filter", [&] { return shared({"T"}); }, [&] { return build_tool_list(sources, hub_, {"T"}, {}, {"p1"}, {}, {100, false}); }},
      {"budget", [&] { return shared({}, {}, {100, true}); }, [&] { return build_tool_list(sources, hub_, {}, {}, {"p1"}, {}, {100, true}); }},
  };
  for (const auto& c : changes) {
    const auto list = c.ask();
    EXPECT_NE(list, first) << c.what;
    EXPECT_EQ(list->defs, c.fresh()) << c.what;
  }
  // These inputs are not arguments but state read during the call. Each undo must restore that
  // state exactly, or the last lookup of the first list would miss. Storing equal MCP tools again
  // counts as the same input.
  struct Edit {
    const char* what;
    std::function<void()> apply, undo;
  } edits[] = {
      {"catalogue", [&] { catalog->core.push_back(def("zz_new")); catalog->stamp += "+"; },
       [&] { catalog->core.pop_back(); catalog->stamp.pop_back(); }},
      {"mcp tools", [&] { cache.store(mcp_tool_defs(json{{"servers", {server("S", true, {tool("echo2")})}}})); },
       [&] { cache.store(mcp_tool_defs(json{{"servers", {server("S", true, {tool("echo")}), server("T", true, {tool("x")})}}})); }},
      {"plugin tools", [&] { extra_plugin = true; }, [&] { extra_plugin = false; }},
      {"compaction", [&] { core::env_set("QYX_COMPACT_TOOLS", "0"); }, [&] { unsetenv("QYX_COMPACT_TOOLS"); }},
  };
  for (const auto& e : edits) {
    e.apply();
    const auto list = shared();
    EXPECT_NE(list, first) << e.what;
    EXPECT_EQ(list->defs, build_tool_list(sources, hub_, {}, {}, {"p1"}, {}, {100, false})) << e.what;
    e.undo();
  }
  // Eight later inputs: the first list was the least recently used and is gone.
  EXPECT_EQ(shared(), first) << "kept while among the last used";
  // Three changed arguments and four edits made seven other lists, so together with the first
  // there were eight and none had to go. Budgets from 200 up are new inputs, one for each cache
  // entry, and push the first list out.
  for (int i = 0; i < static_cast<int>(kToolListCacheEntries); ++i) shared({}, {}, {static_cast<std::uint64_t>(200 + i), false});
  // Built again: another object with equal definitions, so losing an entry costs time but does not
  // change the answer.
  const auto again = shared();
  EXPECT_NE(again, first);
  EXPECT_EQ(again->defs, first->defs);
}

TEST_F(SharedToolListTest, ConcurrentCallersOfOneInputWaitForOneBuild) {
  constexpr int kCallers = 6;
  // The counters run on from earlier tests, so only differences from this reading mean anything.
  const auto before = tool_list_cache_counts();
  // The one build holds until every other caller has asked for the same input.
  catalog->on_fit = [&] {
    // With six callers the build waits for five hits, which shows that a caller joining an
    // unfinished build is counted at once. The time limit keeps the test from hanging if the
    // callers do not join; the check of one build then fails instead.
    const auto until = Clock::now() + 20s;
    while (tool_list_cache_counts().hits < before.hits + kCallers - 1 && Clock::now() < until)
      std::this_thread::sleep_for(1ms);
  };
  std::vector<SharedToolList> got(kCallers);
  {
    // Leaving this scope joins the threads, so below it the results are complete and on_fit can be
    // cleared without a running build calling it.
    std::vector<std::jthread> callers;
    // A budget of 777 is not used by the other tests, so no kept list can answer it. Each thread
    // writes only its own slot of the vector.
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { got[i] = shared({}, {}, {777, false}); });
  }
  catalog->on_fit = nullptr;
  EXPECT_EQ(tool_list_cache_counts().builds - before.builds, 1u);
  for (const auto& g : got) EXPECT_EQ(g, got.front());
}

TEST_F(SharedToolListTest, TheSwitchBuildsEveryTime) {
  ScopedEnv off("QYX_TOOL_LIST_CACHE", "0");
  // With the cache off neither counter moves, although two lists are built: the counts describe
  // the cache, not builds in general.
  const auto before = tool_list_cache_counts();
  const auto a = shared(), b = shared();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->defs, b->defs);
  EXPECT_EQ(a->text, b->text);
  EXPECT_EQ(tool_list_cache_counts().builds, before.builds);
  EXPECT_EQ(tool_list_cache_counts().hits, before.hits);
}

// The real catalogue, no MCP tools and no plugins, as a chat that names packs gets it.
class ToolListRegistryTest : public ::testing::Test {
 protected:
  // No hub, MCP cache or plugin source is set. That works because the filter "__none__" asks for
  // no MCP job.
  std::vector<std::string> build(const std::vector<std::string>& packs) {
    ToolListSources sources;
    sources.catalog = catalog::tool_registry();
    return names_of(build_tool_list(sources, nullptr, {"__none__"}, packs, {}));
  }
  ScopedEnv budget_{"QYX_SCHEMA_BUDGET_TOKENS", nullptr};
  ScopedEnv compact_{"QYX_COMPACT_TOOLS", nullptr};
  ScopedEnv desc_{"QYX_SCHEMA_DESC", nullptr};
};

TEST_F(ToolListRegistryTest, PacksNarrowTheCatalogue) {
  // plugin_manager comes last, behind the sorted tools, and stays although it belongs to neither
  // named pack; for "data" it is all that is left.
  EXPECT_EQ(build({"fem"}),
            (std::vector<std::string>{"fem_check", "fem_epure", "fem_job_template", "fem_summary", "plugin_manager"}));
  EXPECT_EQ(build({"data"}), std::vector<std::string>{"plugin_manager"});

  std::vector<std::string> stores;
  // Computes the expected list for "stores", which covers the packs spec, coord, memory and
  // search: join the catalogue's three lists, sort them as the build does, and keep the offered
  // tools of those four packs.
  auto offered = catalog::tool_registry()->core_tool_defs();
  for (auto more : {catalog::tool_registry()->pack_tool_defs(), catalog::tool_registry()->extended_tool_defs()})
    offered.insert(offered.end(), more.begin(), more.end());
  catalog::sort_tool_defs_by_name(offered);
  for (const auto& d : offered) {
    const std::string_view pack = catalog::pack_of_tool(catalog::tool_def_name(d));
    if (catalog::is_offered_tool(d) && (pack == "spec" || pack == "coord" || pack == "memory" || pack == "search"))
      stores.emplace_back(catalog::tool_def_name(d));
  }
  // Pins the number, as both sides of the next comparison come from the registry and would still
  // agree if tools vanished from it.
  EXPECT_EQ(stores.size(), 29u);
  stores.push_back("plugin_manager");
  EXPECT_EQ(build({"stores"}), stores);

  const auto git = build({"git"});
  EXPECT_EQ(std::count(git.begin(), git.end(), "plugin_manager"), 1);
  EXPECT_EQ(std::count(git.begin(), git.end(), "read_file"), 0);
  EXPECT_EQ(std::count(git.begin(), git.end(), "local_exec"), 0);
  // The 26 include plugin_manager, so the pack itself gives 25.
  EXPECT_EQ(git.size(), 26u);
}

TEST_F(ToolListRegistryTest, ZeroBudgetKeepsThePriorityTools) {
  ScopedEnv zero("QYX_SCHEMA_BUDGET_TOKENS", "0");
  ::testing::internal::CaptureStderr();
  // The build writes its budget line to stderr, so capturing has to start before this call and end
  // right after it.
  const auto names = build({});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Stops the test on a wrong count, since front() and back() must not be called on an empty list.
  // The same 43 appears in the budget line checked at the end.
  ASSERT_EQ(names.size(), 43u);
  EXPECT_EQ(names.front(), "aoci_graph");
  EXPECT_EQ(names.back(), "write_file");
  // The whole list is in order here because plugin_manager, which otherwise follows the sorted
  // part, is among the tools dropped.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* gone : {"plugin_manager", "mcp_add", "mcp_list", "mcp_status"})
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  EXPECT_TRUE(err.starts_with("TOOL_SCHEMA_BUDGET: 43 tools, ") && err.ends_with(" tokens (budget 0)\n")) << err;
}

// Upper and lower case are treated alike: TOOLKIT_HEALTH and toolkit_health both count as light.
TEST(ToolList, LightTools) {
  struct Case {
    const char* name;
    bool light;
  } cases[] = {{"readiness_status", true}, {"TOOLKIT_HEALTH", true}, {"toolkit_health", true}, {"mcp_status", true},
               {"MCP_STATUS", true},       {"job_wait", true},       {"read_file", false},     {"edit_file", false}};
  for (const auto& c : cases) EXPECT_EQ(is_light_tool(c.name), c.light) << c.name;
}

}  // namespace
}  // namespace qyx::agent
