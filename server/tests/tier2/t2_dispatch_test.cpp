// The tier-2 dispatch: name ownership, the frame's helpers and client jobs, the code-index tools
// over a stub and over a real index, the index build, and the sandbox on the server's side.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "server/tests/tools/tool_exec_fixture.hpp"
#include "index-core/query_engine.hpp"
#include "tier2/index_ops.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tier2/t2_frame.hpp"
#include "tier2/t2a_dispatch.hpp"
#include "tier2/t2b_dispatch.hpp"
#include "tier2/t2git_dispatch.hpp"
#include "tools/area_arms.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// The largest std::uint64_t value. aoci_health is expected to report it as age_secs while the
// project has no index yet, so any reader of that field must not add to it: the sum would wrap
// round.
constexpr std::uint64_t kUnknownAge = 18446744073709551615ull;

// Runs each test with the tier-2 dispatcher in the executor's arm and with an empty set of index
// operations, and puts back what was installed before. Both installers return the value they
// replace, which is what makes the restore possible.
struct Tier2 : qyx::testing::ToolExec {
  TempDir dir;
  tools::OutwardServices services;
  tools::AreaArm before = tools::install_t2_arm(tier2::dispatch_t2_tool);
  // An empty set leaves the tools with the real index, which Tier2Index relies on. Tier2Stub puts
  // its own operations over it.
  IndexOps ops_before = install_index_ops({});
  ~Tier2() override {
    tools::install_t2_arm(std::move(before));
    install_index_ops(std::move(ops_before));
  }
  // The dispatchers directly, with the call's own arguments as they are.
  tools::ArmReply direct(std::string_view name, const json& args) {
    // This skips the executor and therefore its conversion of arguments: a limit of "5" stays text
    // here, while through call() it arrives as the number 5. The empty braces are a stop token
    // that can never be triggered.
    return tier2::dispatch_t2_tool(name, args, ctx, services, {});
  }
  json value(std::string_view name, const json& args) {
    auto r = direct(name, args);
    // A reply has three layers: whether the dispatcher owns the name, whether there is an outcome
    // at all, and whether that outcome is a value or an error text. EXPECT_TRUE does not leave the
    // function, so the return tests all three again before the double dereference and otherwise
    // gives a null JSON.
    EXPECT_TRUE(r.mine && r.outcome && *r.outcome) << name;
    return r.mine && r.outcome && *r.outcome ? **r.outcome : json();
  }
};

TEST(T2Names, EachOfTheEightyHasOneOwnerAndNothingElseHasAny) {
  // The owner decides which of the three dispatchers takes a call, and related names can be split:
  // aoci_query, aoci_graph and aoci_health belong to t2a, but aoci_build to t2b. A new tool needs
  // an entry here as well as a new total below.
  const std::vector<std::pair<std::vector<const char*>, T2Owner>> owned = {
      {{"locate", "api_trace", "use_tools", "aoci_query", "aoci_graph", "mcp_status", "aoci_health", "search_check",
        "search_delete", "shared_symbols", "use_skill_stack", "semantic_reindex", "docs_import_status",
        "cross_language_refs", "list_symbol_indexes", "switch_symbol_index"},
       T2Owner::t2a},
      {{"precheck", "self_tune", "git_log_diff", "debug_bisect", "run_tests_for", "run_affected_tests",
        "searxng_status", "searxng_search", "searxng_restart", "git_diff_search", "report_generate",
        "cross_check_brief", "cross_check_verdict", "reflect_trajectory"},
       T2Owner::t2git},
      {{"batch_pr", "ui_probe", "check_url", "spec_move", "fem_check", "fem_epure", "adr_create", "batch_runs",
        "smart_edit", "smart_undo", "aoci_build", "batch_apply", "docs_import", "code_owners", "bug_reports",
        "nexus_claim", "fem_summary", "palette_a11y", "env_variable", "handoff_read", "nexus_status",
        "changelog_add", "batch_preview", "batch_replace", "browser_check", "handoff_write", "nexus_release",
        "spec_validate", "contrast_check", "install_prereq", "toolkit_health", "refactor_rename", "format_and_lint",
        "ast_grep_search", "structural_edit", "code_owners_all", "perf_regression", "ast_grep_rewrite",
        "readiness_status", "readiness_global", "readiness_ensure", "fem_job_template", "degradation_report",
        "context_checkpoint", "batch_spec_validate", "ui_dod", "rerank", "ui_shot", "ui_diff", "fem_run"},
       T2Owner::t2b}};
  std::size_t n = 0;
  for (const auto& [names, owner] : owned)
    for (const char* name : names) {
      EXPECT_EQ(t2_owner(name), owner) << name;
      ++n;
    }
  // 16 + 14 + 50. The loop checks just the names that are listed, so without the total a row lost
  // from the table would go unnoticed.
  EXPECT_EQ(n, 80u);
  // Names must match exactly: a change of case, a space at either end, one letter less or one
  // letter more leaves a name without an owner, as do the empty string and a name longer than the
  // table's.
  for (const char* name : {"AOCI_QUERY", " aoci_query", "aoci_query ", "aoci_quer", "aoci_queryx", "", "git_show",
                           "a_name_longer_than_any_tier_two_name"})
    EXPECT_EQ(t2_owner(name), T2Owner::none) << name;
}

TEST_F(Tier2, AWorkflowNamePassesTheFirstTwoUntouched) {
  ctx.project_path = (dir / "p").string();
  // fem_epure is owned by t2b, so the other two dispatchers must decline it before they do
  // anything. The folder p is not created by the test, which lets its absence at the end show that
  // neither of them touched the disk.
  const T2Call call{"fem_epure", json{{"path", (dir / "p").string()}}, ctx, services, {}};
  EXPECT_FALSE(t2a_dispatch(call).mine);
  EXPECT_FALSE(t2git_dispatch(call).mine);
  EXPECT_TRUE(hub->jobs().empty());
  EXPECT_FALSE(fs::exists(dir / "p"));
}

TEST(T2Frame, BaseFolder) {
  // "path" wins over "root", and "root" over the project. A blank or non-string value counts as
  // absent: "  " falls through to "/p", and 5 falls through to "/x". A value taken from the
  // arguments is trimmed, but the project is returned as it is, spaces included. Arguments that
  // are not an object give the project too.
  struct Case {
    json args;
    std::string project, base;
  } cases[] = {
      {{{"path", "  "}, {"root", "/p"}}, "/x", "/p"},
      {{{"path", 5}}, "/x", "/x"},
      {{{"path", " /a "}}, "/x", "/a"},
      {{{"root", 7}}, " /x ", " /x "},
      {json::object(), "", ""},
      {json::array(), "/x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(base_folder(c.args, c.project), c.base) << c.args;
}

TEST(T2Frame, SmallReaders) {
  // The result is the length to keep, not the shortened text. Here the last three characters are a
  // slash, a backslash and a slash, so 4 of the 7 remain, "/a/b". The slash in the middle stays,
  // and a text made of nothing but separators gives 0.
  EXPECT_EQ(trim_end_chars("/a/b/\\/", '/', '\\'), 4u);
  EXPECT_EQ(trim_end_chars("///", '/', '\\'), 0u);
  EXPECT_EQ(trim_end_chars("", '/', '\\'), 0u);
  EXPECT_EQ(trim_end_chars("/a", '/', '\\'), 2u);
  // A value that is not an object is answered like a missing key, with a null pointer, so callers
  // need one check for both.
  EXPECT_EQ(json_get(json::array({1}), "a"), nullptr);
  EXPECT_EQ(json_get(json{{"a", 1}}, "b"), nullptr);
  ASSERT_NE(json_get(json{{"a", 1}}, "a"), nullptr);
  EXPECT_EQ(*json_get(json{{"a", 1}}, "a"), 1);
  const json obj{{"b", 1}, {"a", 2}, {"B", 3}, {"ä", 4}};
  // Keys come in byte order, not alphabetical order: "B" precedes "a", and "ä" comes last because
  // its UTF-8 form starts with a byte above the ASCII range.
  EXPECT_EQ(object_keys(&obj), (std::vector<std::string>{"B", "a", "b", "ä"}));
  const json arr = json::array();
  EXPECT_EQ(object_keys(&arr), std::nullopt);
  EXPECT_EQ(object_keys(nullptr), std::nullopt);
}

TEST(T2Frame, SlugMaps) {
  // Each character outside the allowed set becomes one dash, and runs are not merged: " #" gives
  // two. The ASCII form keeps the underscore and turns each of the five letters of "Релиз" into a
  // dash; the Unicode form keeps the letters and replaces the underscore. A byte that is not valid
  // UTF-8 also becomes one dash, so "a\xff-b" ends up with two.
  struct Case {
    const char *in, *ascii, *unicode;
  } cases[] = {
      {"Fix login #12", "Fix-login--12", "Fix-login--12"},
      {"Релиз_1", "-----_1", "Релиз-1"},
      {"Новый ADR_1", "------ADR_1", "Новый-ADR-1"},
      {"", "", ""},
      {"a\xff-b", "a--b", "a--b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slug_chars_ascii(c.in), c.ascii) << c.in;
    EXPECT_EQ(slug_chars_unicode(c.in), c.unicode) << c.in;
  }
}

TEST_F(Tier2, WorktreeRemovalJob) {
  remove_git_worktree(ctx, "/p/repo", "/p/wt");
  ASSERT_EQ(hub->jobs().size(), 1u);
  EXPECT_EQ(last_job().kind, "local_exec");
  // The command runs in the repository, not in the worktree it deletes, and the worktree's path is
  // quoted for the shell.
  EXPECT_EQ(last_job().args,
            (json{{"cmd", "git worktree remove --force '/p/wt'"}, {"cwd", "/p/repo"}, {"kind", "bash"}, {"timeout_ms", 60000}}));
  EXPECT_EQ(last_job().limit_secs, 900u);

  hub->set_no_client(true);
  remove_git_worktree(ctx, "/p/repo", "/p/wt");  // returns at once, nothing to report
  hub->set_no_client(false);

  // The variable stays set until the test ends, so the calls that expect a job have to come first.
  // The number of jobs is read again just below, which makes the check independent of what the
  // earlier calls sent.
  ScopedEnv sandboxed("QYX_SANDBOX", "1");
  const auto sent = hub->jobs().size();
  remove_git_worktree(ctx, "/elsewhere/repo", "/elsewhere/wt");
  EXPECT_EQ(hub->jobs().size(), sent);
}

// An index stub whose replies the test sets, counting its calls.
struct Stub {
  // Read at the time of the call, so a test may change it after the operations have been
  // installed.
  json query_reply = json{{"results", json::array()}};
  std::vector<std::size_t> candidates;
  std::vector<std::string> queries, directions;
  // The root and the force flag of each build, in call order. An empty list is how tests show that
  // no build was asked for.
  std::vector<std::pair<std::string, bool>> builds;
  std::function<IndexReply(const std::string&)> graph = [](const std::string&) -> IndexReply { return json::object(); };

  // The operations hold a pointer to this stub, so it must stay at the same address for as long as
  // they can be called.
  IndexOps ops() {
    IndexOps o;
    o.build_index = [this](const std::string& root, bool force) -> IndexReply {
      builds.emplace_back(root, force);
      return json{{"ok", true}, {"root", root}};
    };
    o.query_index = [this](const std::string&, const std::string& q, const std::string&, std::size_t n) -> IndexReply {
      queries.push_back(q);
      candidates.push_back(n);
      return query_reply;
    };
    o.module_graph = [this](const std::string&, const std::string&, const std::string& d, std::size_t) {
      // Recorded before `graph` runs. The graph tests depend on that order: inside their replies,
      // directions.size() == 1 means the first call.
      directions.push_back(d);
      return graph(d);
    };
    return o;
  }
};

// Tier2 is constructed first, so the stub's operations replace its empty set. The value returned
// by the second install can be dropped, because ~Tier2 restores the ones saved before either.
struct Tier2Stub : Tier2 {
  Stub stub;
  Tier2Stub() {
    // A project that has an index folder: the tools build nothing.
    ctx.project_path = (dir / "p").string();
    fs::create_directories(dir / "p" / ".qyx");
    install_index_ops(stub.ops());
  }
  // Flattens a reply into path and score pairs. A missing path becomes "" and a score that is not
  // a number becomes -1, so such entries keep their place and the indexes still match the reply.
  static std::vector<std::pair<std::string, double>> hits(const json& reply) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& h : reply["results"])
      out.emplace_back(h.value("path", std::string()), h["score"].is_number() ? h["score"].get<double>() : -1);
    return out;
  }
};

// Code gains 0.15 and documents lose 0.1, and both can apply: src/a.rs goes from 1.0 to 1.15,
// README.md from 1.2 to 1.1, and docs/a.rs from 1.0 to 1.05. The three entries with a score of 9
// are dropped as archive or build folders whatever their score. "target" counts as such a folder
// below another one, but not at the start of a path, while "_Attic" does count there, in either
// case of letters.
TEST_F(Tier2Stub, QueryReranksAndCuts) {
  stub.query_reply = json{{"results", {{{"path", "src/a.rs"}, {"score", 1.0}},
                                       {{"path", "docs/a.rs"}, {"score", 1.0}},
                                       {{"path", "README.md"}, {"score", 1.2}},
                                       {{"path", "src/target/x.rs"}, {"score", 9}},
                                       {{"path", "web/.venv/y.py"}, {"score", 9}},
                                       {{"path", "_Attic/old.rs"}, {"score", 9}},
                                       {{"path", "target/x.rs"}, {"score", 0}},
                                       {{"path", "target.rs"}, {"score", 0}},
                                       {{"score", 0.5}}}},
                          {"total", 9}};
  json r = value("aoci_query", {{"query", "a"}});
  auto h = hits(r);
  ASSERT_EQ(h.size(), 6u) << r.dump();
  EXPECT_EQ(h[0].first, "src/a.rs");
  EXPECT_DOUBLE_EQ(h[0].second, 1.15);
  EXPECT_EQ(h[1].first, "README.md");
  EXPECT_DOUBLE_EQ(h[1].second, 1.1);
  EXPECT_EQ(h[2].first, "docs/a.rs");
  EXPECT_DOUBLE_EQ(h[2].second, 1.05);
  EXPECT_EQ(r["results"][3], (json{{"score", 0.5}}));  // no path: judged on "" and kept
  EXPECT_EQ(h[4].first, "target/x.rs");                // equal scores keep the index's order
  EXPECT_EQ(h[5].first, "target.rs");
  EXPECT_EQ(r["limit"], 8);
  // The index's own total passes through unchanged, although only six entries are left.
  EXPECT_EQ(r["total"], 9);

  // "obsolete" in the query or any layer: the reply as the index gave it.
  for (const json& args : {json{{"query", "OBSOLETE code"}}, json{{"query", "a"}, {"layer", "src"}}})
    EXPECT_EQ(value("aoci_query", args), stub.query_reply) << args;
  EXPECT_TRUE(stub.builds.empty());
}

TEST_F(Tier2Stub, QueryLimitsAndCandidates) {
  json many = json::array();
  // More hits than the largest number of candidates asked for, 150. The stub ignores that number,
  // so the cut to `kept` must come from the tool itself.
  for (int i = 0; i < 200; ++i) many.push_back({{"path", "f" + std::to_string(i) + ".rs"}, {"score", 1.0}});
  stub.query_reply = json{{"results", many}};
  // Whole numbers from 0 up are clamped to 1..50, while a negative number, a text or a fraction
  // gives the default of 8. The index is asked for three times the limit but at least 12, which
  // leaves spare hits for the re-rank to drop: 4 gives 12, 5 gives 15 and 50 gives 150.
  struct Case {
    json limit;
    std::size_t kept, candidates;
  } cases[] = {{0, 1, 12}, {-3, 8, 24}, {500, 50, 150}, {4, 4, 12}, {5, 5, 15}, {"5", 8, 24}, {2.5, 8, 24}};
  for (const auto& c : cases) {
    json r = value("aoci_query", {{"query", "x"}, {"limit", c.limit}});
    EXPECT_EQ(r["results"].size(), c.kept) << c.limit;
    EXPECT_EQ(r["limit"], c.kept) << c.limit;
    EXPECT_EQ(stub.candidates.back(), c.candidates) << c.limit;
  }
  // Through the executor a numeric text arrives as a number.
  auto r = call("aoci_query", {{"query", "x"}, {"limit", "5"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["results"].size(), 5u);
  // A Cyrillic query carries the English engineering terms to the index.
  value("aoci_query", {{"query", " сборка матрицы "}});
  // The query is trimmed first, and the terms are appended after the original words rather than
  // replacing them.
  EXPECT_EQ(stub.queries.back(), "сборка матрицы assemble assembly matrix");
}

TEST_F(Tier2Stub, QueryAndGraphFailures) {
  // An error from the index becomes an ordinary JSON value with "ok" false, not a failed call;
  // value() would report a failed call. No build operation is needed here, since the index folder
  // already exists.
  install_index_ops({.query_index = [](auto&&...) -> IndexReply { return std::unexpected(std::string("no index")); },
                     .module_graph = [](auto&&...) -> IndexReply { return std::unexpected(std::string("нужен target")); }});
  EXPECT_EQ(value("aoci_query", {{"query", "x"}}), (json{{"error", "no index"}, {"ok", false}}));
  EXPECT_EQ(value("aoci_graph", json::object()), (json{{"error", "нужен target"}, {"ok", false}}));
}

TEST_F(Tier2Stub, GraphWidensASmallGraph) {
  // One node and no edges is small enough for the tool to ask again in the opposite direction.
  const json first{{"nodes", {{{"path", "a.py"}}}}, {"edges", json::array()}, {"target", "a.py"}};
  const json second{{"nodes", {{{"path", "a.py"}}, {{"path", "b.py"}}, {{"path", ""}}, {{"x", 1}}, {{"path", "b.py"}}}},
                    {"edges", {{{"from", "a.py"}, {"to", "b.py"}}, {{"from", "a.py"}, {"to", "b.py"}}, {{"from", "b.py"}}}}};
  stub.graph = [&](const std::string& d) -> IndexReply { return stub.directions.size() == 1 ? first : second; };
  json r = value("aoci_graph", {{"target", "a.py"}, {"direction", "DEPENDENTS"}});
  EXPECT_EQ(stub.directions, (std::vector<std::string>{"DEPENDENTS", "deps"}));
  // The merge goes by path for nodes: a.py and b.py stay once, and the entries with an empty or
  // missing path go. Of the two equal edges one is kept, and the edge without "to" stays, which
  // makes edges_count 2. "target" comes from the first graph, as the second has none.
  EXPECT_EQ(r, (json{{"nodes", {{{"path", "a.py"}}, {{"path", "b.py"}}}},
                     {"edges", {{{"from", "a.py"}, {"to", "b.py"}}, {{"from", "b.py"}}}},
                     {"edges_count", 2},
                     {"expanded", true},
                     {"expanded_direction", "deps"},
                     {"target", "a.py"}}));

  // The list has to be emptied before each round, because the replies use its size to tell the
  // first call from the second. With no direction given, the index gets an empty one first and
  // "dependents" second.
  stub.directions.clear();
  value("aoci_graph", {{"file", "a.py"}});
  EXPECT_EQ(stub.directions, (std::vector<std::string>{"", "dependents"}));

  // A failing second call: the first graph as it came.
  stub.directions.clear();
  stub.graph = [&](const std::string&) -> IndexReply {
    if (stub.directions.size() == 1) return first;
    return std::unexpected(std::string("boom"));
  };
  // None of the fields that mark a widened graph are added when the second call fails.
  EXPECT_EQ(value("aoci_graph", {{"target", "a.py"}}), first);

  // A graph of two nodes and an edge comes back as it is.
  const json whole{{"nodes", {{{"path", "a"}}, {{"path", "b"}}}}, {"edges", {{{"from", "a"}, {"to", "b"}}}}};
  stub.directions.clear();
  stub.graph = [&](const std::string&) -> IndexReply { return whole; };
  EXPECT_EQ(value("aoci_graph", {{"target", "a"}}), whole);
  EXPECT_EQ(stub.directions.size(), 1u);
}

TEST_F(Tier2Stub, GraphDepthIsClamped) {
  std::vector<std::size_t> depths;
  install_index_ops({.module_graph = [&](const std::string&, const std::string&, const std::string&, std::size_t d) -> IndexReply {
    depths.push_back(d);
    // Two nodes and an edge are enough to prevent a second, widening call, so each request below
    // records exactly one depth.
    return json{{"nodes", {{{"path", "a"}}, {{"path", "b"}}}}, {"edges", {{{"from", "a"}, {"to", "b"}}}}};
  }});
  for (const json& d : {json(0), json(9), json(3), json("4"), json(-1)}) value("aoci_graph", {{"target", "a"}, {"depth", d}});
  // Numbers are held to 1..6, so 0 becomes 1 and 9 becomes 6. The text "4" and -1 are not read as
  // depths and give 1.
  EXPECT_EQ(depths, (std::vector<std::size_t>{1, 6, 3, 1, 1}));
}

TEST_F(Tier2Stub, BuildForcesOnlyOnTrue) {
  // Called directly, only a JSON true forces a rebuild; the text "true" and the number 1 do not.
  // Through call() further down, the same text is converted first and does force it.
  for (const json& force : {json(true), json("true"), json(1), json(false)}) value("aoci_build", {{"force", force}});
  const std::string p = ctx.project_path;
  EXPECT_EQ(stub.builds, (std::vector<std::pair<std::string, bool>>{{p, true}, {p, false}, {p, false}, {p, false}}));
  auto r = call("aoci_build", {{"force", "true"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"ok", true}, {"root", p}}));  // the summary unchanged
  EXPECT_EQ(stub.builds.back(), std::pair(p, true));
  value("aoci_build", {{"path", "/other"}});
  EXPECT_EQ(stub.builds.back().first, "/other");
  install_index_ops({.build_index = [](auto&&...) -> IndexReply { return std::unexpected(std::string("locked")); }});
  EXPECT_EQ(value("aoci_build", json::object()), (json{{"error", "locked"}, {"ok", false}}));
}

TEST_F(Tier2Stub, SandboxKeepsIndexWorkInsideTheProject) {
  ScopedEnv sandboxed("QYX_SANDBOX", "1");
  // A sibling of the project inside the same temporary folder. It is created, so the refusal
  // cannot come from the folder being missing.
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  for (const char* tool : {"aoci_query", "aoci_graph", "aoci_health", "aoci_build"})
    for (const char* key : {"path", "root"}) {
      json r = value(tool, {{key, outside.string()}, {"target", "a"}});
      EXPECT_EQ(r, (json{{"error", "sandbox: путь вне проекта: " + outside.string()}})) << tool << " " << key;
    }
  // The refusal has to come before any index operation, since even a query could otherwise create
  // an index folder outside the project.
  EXPECT_TRUE(stub.builds.empty());
  EXPECT_TRUE(stub.queries.empty());
  EXPECT_TRUE(stub.directions.empty());
  EXPECT_FALSE(fs::exists(outside / ".qyx"));
  // Inside the project they run.
  value("aoci_build", {{"path", (dir / "p" / "sub").string()}});
  // "sub" was never created: lying under the project is enough for the sandbox check.
  EXPECT_EQ(stub.builds.size(), 1u);
}

// The real index on a small project.
struct Tier2Index : Tier2 {
  fs::path project = dir / "proj";
  Tier2Index() {
    write_text(project / "app" / "main.py", "from app import util\n\ndef serve_requests():\n    pass\n");
    write_text(project / "app" / "util.py", "def parse_config():\n    pass\n");
    ctx.project_path = project.string();
  }
};

// The order matters. The first health call must see a project without an index, the query then
// builds one, and the second health call sees the result.
TEST_F(Tier2Index, IndexOnDemandAndHealth) {
  json h = value("aoci_health", json::object());
  EXPECT_EQ(h["ok"], false);
  EXPECT_EQ(h["qyx"], false);
  EXPECT_EQ(h["age_secs"], kUnknownAge);
  EXPECT_EQ(h["stale"], true);
  EXPECT_EQ(h["hint"], "index missing; AOCI query will auto-build");
  EXPECT_EQ(h["project"], project.string());
  EXPECT_EQ(h["index_root"], project.string());
  EXPECT_FALSE(fs::exists(project / ".qyx"));  // health never builds

  json r = value("aoci_query", {{"query", "parse_config"}});
  EXPECT_TRUE(fs::exists(project / ".qyx" / "aoci.json"));
  ASSERT_FALSE(r["results"].empty()) << r.dump();
  // Only util.py defines the name; main.py merely imports the module.
  EXPECT_EQ(r["results"][0]["path"], "app/util.py");

  h = value("aoci_health", json::object());
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["qyx"], true);
  EXPECT_EQ(h["stale"], false);
  EXPECT_LT(h["age_secs"].get<std::uint64_t>(), 3600u);
  EXPECT_EQ(h["hint"], "index present");
  EXPECT_TRUE(h["chunks"].is_object());
}

TEST_F(Tier2Index, GraphBuildsTooAndAMissingFolderFails) {
  json g = value("aoci_graph", {{"target", "app/main.py"}});
  EXPECT_TRUE(fs::exists(project / ".qyx"));
  EXPECT_TRUE(g.contains("nodes")) << g.dump();

  // This folder has no index, so the tool tries to build one first, and the error is the build's,
  // with a prefix, rather than the query's.
  ctx.project_path = "/nope";
  json r = value("aoci_query", {{"query", "x"}});
  EXPECT_EQ(r, (json{{"error", "AOCI build failed: project не найден: /nope"}, {"ok", false}, {"project", "/nope"}}));
  EXPECT_EQ(value("aoci_graph", {{"target", "x"}})["error"], "AOCI build failed: project не найден: /nope");
}

// The tool ranks with the engine's own BM25 scores (the ones POST /api/aoci/query answers), its
// re-rank on top: code files gain 0.15, documents lose 0.1, archives drop out, `limit` holds.
TEST_F(Tier2Index, QueryScoresAreTheEnginesReranked) {
  write_text(project / "zoo" / "stripes.py", "\"\"\"Zebra stripes.\"\"\"\n\ndef zebra():\n    pass\n");
  write_text(project / "zoo" / "herd.py", "# zebra zebra herd\ndef count():\n    pass\n");
  write_text(project / "docs" / "zebra.md", "# Zebra\nzebra notes\n");
  write_text(project / "_attic" / "old.py", "# zebra zebra\ndef zebra():\n    pass\n");
  json r = value("aoci_query", {{"query", "zebra"}, {"limit", 3}});
  // 12 is the number of candidates the tool itself asks for at a limit of 3, since 3 * 3 is below
  // the minimum. The engine is called after the tool because the tool's query is what builds the
  // index.
  auto engine = index::query_index(project.string(), "zebra", "", 12, 0);
  ASSERT_TRUE(engine) << engine.error();
  std::map<std::string, double> want;
  for (const auto& hit : (*engine)["results"]) {
    const std::string path = hit["path"];
    if (path.starts_with("_attic/")) continue;
    want[path] = hit["score"].get<double>() + (path.ends_with(".py") ? 0.15 : path.ends_with(".md") ? -0.1 : 0);
  }
  // Four files mention the word and the one under _attic is dropped, so the remaining three just
  // fill the limit.
  ASSERT_EQ(r["results"].size(), 3u) << r.dump();
  EXPECT_EQ(r["limit"], 3);
  // Higher than the scores expected here, so the first hit passes the descending check.
  double last = 1e9;
  std::set<double> scores;
  for (const auto& hit : r["results"]) {
    const std::string path = hit["path"];
    ASSERT_TRUE(want.contains(path)) << path;
    EXPECT_DOUBLE_EQ(hit["score"].get<double>(), want[path]) << path;
    EXPECT_LE(hit["score"].get<double>(), last);
    last = hit["score"].get<double>();
    scores.insert(last);
  }
  EXPECT_GT(scores.size(), 1u) << r.dump();  // graded scores, not one count per word
}

TEST_F(Tier2Index, LocalToolReachesTierTwo) {
  // The inner name goes through the arm that Tier2 installed and is answered on the server, which
  // is why no job reaches the client.
  auto r = call("local_tool", {{"name", "aoci_health"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["hint"], "index missing; AOCI query will auto-build");
  EXPECT_TRUE(hub->jobs().empty());
}

TEST(T2Time, Rfc3339) {
  // The offset is taken off to reach UTC: 01:00 at +01:00 is second 0, and the fraction is
  // dropped. Midnight at -00:30 is half an hour later in UTC, so 946684800 + 1800 = 946686600.
  EXPECT_EQ(parse_rfc3339_seconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339_seconds("1970-01-01T01:00:00.123+01:00"), 0);
  EXPECT_EQ(parse_rfc3339_seconds("2000-01-01T00:00:00-00:30"), 946686600);
  // A date without a time, month 13, a missing offset and text after the offset are all refused,
  // not read in part.
  for (const char* bad : {"", "2000-01-01", "2000-13-01T00:00:00Z", "2000-01-01T00:00:00", "2000-01-01T00:00:00Zx"})
    EXPECT_EQ(parse_rfc3339_seconds(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qyx::tier2
