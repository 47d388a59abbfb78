// The code-navigation and semantic-search tools as the desktop client sees them: the jobs their
// arguments become, the checks before any job, the index waits and retries of `find_symbol`,
// the server-side hierarchy fallbacks, and the scope, exclusions and hybrid ranking of
// semantic search over a scripted code index.
#include <filesystem>
#include <fstream>

#include "server/tests/tools/tool_exec_fixture.hpp"
#include "agent/index_code_index.hpp"
#include "tools/semantic_tool.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using testing::ToolExec;

// A line that is not a whole number of at least 0 is sent as 1: -3, 2.5 and even the text "5",
// which is not converted here. 0 passes as it is. A missing line, by contrast, is refused and
// nothing is sent.
TEST_F(ToolExec, LspJobsCarryPositionsAndRoot) {
  struct Case {
    json line;
    std::uint64_t sent;
  } cases[] = {{-3, 1}, {2.5, 1}, {"5", 1}, {0, 0}, {7, 7}};
  const auto sent_before = hub->jobs().size();
  EXPECT_EQ(call("lsp_hover", {{"path", "src/a.rs"}, {"col", 1}}).error(),
            "lsp_hover: нет обязательного аргумента 'line'; ничего не выполнено");
  EXPECT_EQ(hub->jobs().size(), sent_before);
  for (const auto& c : cases) {
    json args{{"path", "src/a.rs"}, {"col", 1}, {"line", c.line}};
    ASSERT_TRUE(call("lsp_hover", args)) << c.line;
    const auto job = last_job();
    EXPECT_EQ(job.kind, "local_lsp");
    EXPECT_EQ(job.args, (json{{"col", 1}, {"line", c.sent}, {"op", "hover"}, {"path", "/p/src/a.rs"}, {"root", "/p"}}))
        << c.line;
  }
  // An absolute path outside the project is kept, and root still names the project. The client's
  // word for this tool is rename.
  ASSERT_TRUE(call("rename_symbol", {{"path", "/x/a.rs"}, {"line", 3}, {"col", 4}, {"new_name", "b"}}));
  EXPECT_EQ(last_job().args, (json{{"col", 4}, {"line", 3}, {"new_name", "b"}, {"op", "rename"}, {"path", "/x/a.rs"}, {"root", "/p"}}));
}

// lsp_rename is no way round rename_symbol, and a pattern of the wrong type counts as missing. The
// job count is checked once, after all rows.
TEST_F(ToolExec, NavigationChecksSendNothing) {
  struct Case {
    const char* tool;
    json args;
    const char* error;
  } cases[] = {
      {"lsp_rename", json::object(), "unknown lsp op rename"},
      {"ast_grep", {{"pattern", "  "}}, "ast_grep: нужен pattern"},
      {"docs_read", json::object(), "docs_read: нужен path"},
      {"docs_grep", {{"pattern", 3}}, "docs_grep: нужен pattern"},
      {"find_symbol", {{"query", " \t"}}, "find_symbol: нужен query"},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(hub->jobs().empty());
}

// The docs tools are tied to the docs folder and Markdown files: docs_list ignores the path and
// the pattern it is given. docs_read takes its path from the project folder, not from docs.
// Patterns and the docs_read path lose their outer blanks.
TEST_F(ToolExec, ProjectAstAndDocsJobs) {
  struct Case {
    const char* tool;
    json args;
    const char* kind;
    json job;
  } cases[] = {
      {"project_info", json::object(), "local_project_info", {{"path", "/p/."}}},
      {"check_project", {{"path", "sub"}}, "local_check_project", {{"path", "/p/sub"}}},
      {"ast_grep", {{"pattern", " foo($A) "}, {"path", "src"}}, "local_ast_grep", {{"lang", ""}, {"path", "/p/src"}, {"pattern", "foo($A)"}}},
      {"docs_list", {{"path", "elsewhere"}, {"pattern", "*.txt"}}, "local_fs", {{"action", "glob"}, {"path", "/p/docs"}, {"pattern", "**/*.md"}}},
      {"docs_read", {{"path", " docs/a.md "}}, "local_fs", {{"action", "read"}, {"path", "/p/docs/a.md"}}},
      {"docs_grep", {{"pattern", "  wall "}}, "local_fs", {{"action", "grep"}, {"glob", "**/*.md"}, {"path", "/p/docs"}, {"pattern", "wall"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call(c.tool, c.args)) << c.tool;
    const auto job = last_job();
    EXPECT_EQ(job.kind, c.kind) << c.tool;
    EXPECT_EQ(job.args, c.job) << c.tool;
    EXPECT_EQ(job.limit_secs, 900u);
  }
  // The client's error text comes back unchanged, with no prefix of the tool.
  hub->fail("local_fs", "нет живого клиента");
  auto r = call("docs_list", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "нет живого клиента");
}

TEST_F(ToolExec, FindSymbolLimitsWaitsAndLastSegment) {
  // The limit is held between 1 and 500, and a value that is not a number gives 100. The scripted
  // answer has a symbol in it, so no second query follows and last_job() is the one under test.
  for (auto [given, sent] : std::initializer_list<std::pair<json, std::uint64_t>>{{0, 1}, {10000, 500}, {"lots", 100}, {7, 7}}) {
    hub->answer("local_symbols", {{"symbols", {1}}});
    ASSERT_TRUE(call("find_symbol", {{"query", "Foo"}, {"limit", given}}));
    EXPECT_EQ(last_job().args, (json{{"limit", sent}, {"path", "/p/."}, {"query", "Foo"}}));
  }

  auto before = hub->count("local_symbols");
  std::atomic<int> n{0};
  // The index never becomes ready here. The tool asks once and then three more times, and returns
  // the fourth answer although it still says building.
  hub->respond("local_symbols", [&](const json&) -> std::expected<json, std::string> {
    return json{{"state", "building"}, {"n", ++n}};
  });
  auto r = call("find_symbol", {{"query", "Foo"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(hub->count("local_symbols") - before, 4u);
  EXPECT_EQ((*r)["n"], 4);

  hub->respond("local_symbols", [](const json& a) -> std::expected<json, std::string> {
    if (a["query"] == "c") return json{{"symbols", {"c"}}};
    return json{{"symbols", json::array()}};
  });
  before = hub->count("local_symbols");
  // The full name finds nothing, so the search is repeated once with the part behind the last
  // "::", which makes two jobs.
  r = call("find_symbol", {{"query", " a::b::c"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["symbols"], json({"c"}));
  EXPECT_EQ(hub->count("local_symbols") - before, 2u);
  EXPECT_EQ(last_job().args["query"], "c");

  before = hub->count("local_symbols");
  // Here the last part is empty, so there is nothing to repeat the search with and one job is all.
  ASSERT_TRUE(call("find_symbol", {{"query", "::"}}));
  EXPECT_EQ(hub->count("local_symbols") - before, 1u);
}

TEST_F(ToolExec, HierarchiesFallBackToTheServerScan) {
  testing::TempDir dir;
  ctx.project_path = dir.path().string();
  // The scripted client never reads these files; the server's own scan does, so the lines and
  // columns below refer to them.
  std::ofstream(dir.path() / "m.py") << "class Base():\n    pass\nclass A(Base):\n    pass\n";
  std::ofstream(dir.path() / "r.rs") << "fn run() {}\nfn main() { run(); }\n";

  hub->answer("local_lsp", {{"calls", json::array()}});
  auto r = call("call_hierarchy", {{"path", "r.rs"}, {"line", 1}, {"col", 4}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["source"], "rg-fallback");
  EXPECT_EQ((*r)["symbol"], "run");
  ASSERT_EQ((*r)["calls"].size(), 1u);
  EXPECT_EQ((*r)["calls"][0]["line"], 2);

  hub->answer("local_lsp", {{"calls", {{{"name", "x"}}}}});
  // One call from the client is enough: its answer is used and carries no source mark.
  r = call("call_hierarchy", {{"path", "r.rs"}, {"line", 1}, {"col", 1}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("source"));

  // The client names a supertype, but no subtypes, and adds a note. The server's scan still takes
  // over and finds A as a subtype of Base.
  hub->answer("local_lsp", {{"supertypes", {{{"name", "X"}}}}, {"note", "partial"}});
  r = call("type_hierarchy", {{"path", "m.py"}, {"line", 1}, {"col", 7}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["source"], "ast-fallback");
  EXPECT_EQ((*r)["symbol"], "Base");
  ASSERT_EQ((*r)["subtypes"].size(), 1u);
  EXPECT_EQ((*r)["subtypes"][0]["name"], "A");

  hub->fail("local_lsp", "нет живого клиента");
  r = call("type_hierarchy", {{"path", "m.py"}, {"line", 3}, {"col", 7}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["supertypes"][0]["name"], "Base");
}

// A code index scripted with fixed hits; records the queries it gets.
struct FakeIndex : agent::CodeIndex {
  // Tests set the answer before a search; by default the index knows no files.
  std::expected<json, std::string> answer = json{{"results", json::array()}};
  // Each entry is the query and the limit as the index got them, after the tool has expanded the
  // one and scaled the other.
  std::vector<std::pair<std::string, std::size_t>> asked;
  std::expected<json, std::string> query_index(const std::string&, const std::string& query, const std::string&,
                                               std::size_t limit, std::size_t) override {
    asked.emplace_back(query, limit);
    return answer;
  }
  std::expected<json, std::string> build_project_map(const std::string&, std::size_t, std::size_t) override {
    return std::unexpected(std::string("no map"));
  }
};

// index and settings_loads must stay above the executors: the initialisers of those call
// services(), which reads index. Both executors share the fixture's job registry and differ only
// in having a code index.
struct Semantic : ToolExec {
  std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
  int settings_loads = 0;
  Executor with_index{jobs, services(true)};
  Executor without_index{jobs, services(false)};

  OutwardServices services(bool with) {
    OutwardServices s;
    if (with) s.project.code_index = index;
    s.project.load_embedding_settings = [this] {
      // The counter lets a test show that a refused query does not even load the settings.
      ++settings_loads;
      return llm::EmbeddingSettings{"http://emb", "e-model", "k-1"};
    };
    return s;
  }
  // An empty outer result, which means a stopped call, is turned into an error, so the tests deal
  // with a single layer.
  agent::ToolResult search(const json& args, bool indexed = true) {
    auto r = (indexed ? with_index : without_index).dispatch_tool_call("semantic_search", args.dump(), ctx, {});
    return r ? std::move(*r) : std::unexpected(std::string("<stopped>"));
  }
};

TEST_F(Semantic, JobCarriesExpandedQueryLimitsAndSettings) {
  auto r = search({{"query", "  "}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "semantic_search: нужен query");
  EXPECT_EQ(settings_loads, 0);
  EXPECT_TRUE(hub->jobs().empty());

  hub->answer("local_semantic", {{"results", json::array()}});
  // English terms for the known words are added behind the original text, whatever the letter
  // case, and the client and the index get the same expanded query.
  ASSERT_TRUE(search({{"query", "сборка СЛАУ"}}));
  EXPECT_EQ(last_job().args, (json{{"key", "k-1"}, {"limit", 8}, {"model", "e-model"}, {"path", "/p"},
                                   {"query", "сборка СЛАУ assemble assembly linear solve system"}, {"url", "http://emb"}}));
  EXPECT_EQ(index->asked.back().first, "сборка СЛАУ assemble assembly linear solve system");
  // The client's limit is held between 1 and 50. The index is asked for four times as many, but at
  // least 12: 2 gives 8 and so 12, 10 gives 40, and 90 is cut to 50 and gives 200.
  for (auto [limit, client, ix] : std::initializer_list<std::tuple<int, int, std::size_t>>{{2, 2, 12}, {10, 10, 40}, {0, 1, 12}, {90, 50, 200}}) {
    ASSERT_TRUE(search({{"query", "q"}, {"limit", limit}}));
    EXPECT_EQ(last_job().args["limit"], client);
    EXPECT_EQ(index->asked.back().second, ix);
  }
}

TEST_F(Semantic, PathScopeAndExclusions) {
  ctx.project_path = "C:/work/proj";
  hub->answer("local_semantic", {{"results",
                                  {{{"file", "src/core/a.rs"}, {"score", 0.4}},
                                   {{"file", "docs/x.md"}, {"score", 0.3}},
                                   {{"file", "src/core/.venv/b.py"}, {"score", 0.2}},
                                   {{"file", "_attic/src/core/c.rs"}, {"score", 0.1}}}}});
  // The same folder written with backslashes counts as the project root, so nothing is narrowed.
  // Of the four hits, those in .venv and _attic are dropped.
  auto r = search({{"query", "q"}, {"path", "C:\\work\\proj"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(last_job().args["path"], "C:/work/proj");
  EXPECT_EQ((*r)["results"].size(), 2u);

  r = search({{"query", "q"}, {"path", "./src/core"}});
  ASSERT_TRUE(r);
  // The client still searches the whole project; the scope is applied to its hits afterwards. It
  // must match from the start of the path, so _attic/src/core/c.rs is not inside src/core.
  EXPECT_EQ(last_job().args["path"], "C:/work/proj");
  ASSERT_EQ((*r)["results"].size(), 1u);
  EXPECT_EQ((*r)["results"][0]["file"], "src/core/a.rs");

  r = search({{"query", "q"}, {"path", "_attic"}});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["results"].size(), 1u);  // asked for by name, the excluded folder is searched
  EXPECT_EQ((*r)["results"][0]["file"], "_attic/src/core/c.rs");
}

TEST_F(Semantic, HybridRanking) {
  hub->answer("local_semantic", {{"results",
                                  {{{"file", "docs/guide.md"}, {"score", 0.5}},
                                   {{"file", "notes.txt"}, {"score", "high"}},
                                   {{"file", "src\\Main.rs"}, {"score", 0.5}}}}});
  // The index writes the same file with another slash and another case, and the two must still be
  // matched. Its hit with score 0 adds no result.
  index->answer = json{{"results", {{{"path", "src/main.rs"}, {"score", 3}}, {{"path", "x.md"}, {"score", 0}}}}};
  auto r = search({{"query", "q"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["hybrid"], true);
  const auto& hits = (*r)["results"];
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0]["file"], "src\\Main.rs");
  // The file known to both searches rises from 0.5 to about 0.8, and the document falls to 0.46.
  // The comparison is exact, so even a new order of the floating-point steps in the formula would
  // show up here.
  EXPECT_EQ(hits[0]["score"].get<double>(), 0.7999999999999999);
  EXPECT_EQ(hits[1]["score"].get<double>(), 0.46);
  // A score that is not a number is left alone and its hit sorted last.
  EXPECT_EQ(hits[2]["score"], "high");

  // When the index has only zero scores or no results member, the client's order and scores stand
  // and the answer is not marked as hybrid.
  for (auto ix : {json{{"results", {{{"path", "src/main.rs"}, {"score", 0}}}}}, json::object()}) {
    index->answer = ix;
    r = search({{"query", "q"}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->contains("hybrid"));
    EXPECT_EQ((*r)["results"][0]["file"], "docs/guide.md");
  }
  r = search({{"query", "q"}}, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("hybrid"));
  EXPECT_EQ((*r)["results"][0]["score"], 0.5);
}

TEST_F(ToolExec, SemanticSearchMergesTheRealIndexsHits) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  std::ofstream(dir / "src/render.rs") << "fn render_scene() {}\nfn render_frame() {}\n";
  std::ofstream(dir / "src/other.rs") << "fn unrelated() {}\n";
  ctx.project_path = dir.path().string();
  OutwardServices s;
  s.project.code_index = agent::make_index_code_index();
  s.project.load_embedding_settings = [] { return llm::EmbeddingSettings{"http://emb", "e-model", "k-1"}; };
  Executor indexed{jobs, std::move(s)};
  // Both files get the same score, with other.rs first, so only the index can bring render.rs to
  // the front.
  hub->answer("local_semantic", {{"results", {{{"file", "src/other.rs"}, {"score", 0.5}}, {{"file", "src/render.rs"}, {"score", 0.5}}}}});
  auto r = indexed.dispatch_tool_call("semantic_search", json{{"query", "render_scene"}}.dump(), ctx, {});
  // Two layers are checked: the outer one is empty when the call was stopped, the inner one holds
  // an error when it failed.
  ASSERT_TRUE(r && *r);
  const json& answer = **r;
  EXPECT_EQ(answer["hybrid"], true) << answer.dump();
  // The index's hit lifts render.rs above the equal semantic score of other.rs.
  ASSERT_EQ(answer["results"].size(), 2u);
  EXPECT_EQ(answer["results"][0]["file"], "src/render.rs");
  EXPECT_GT(answer["results"][0]["score"].get<double>(), answer["results"][1]["score"].get<double>());
}

TEST(SortSearchHits, NumberedFirstStable) {
  // The two hits with score 1 must keep their order (1 before 4), and those with a text score or
  // none go to the end, also in their old order (0 before 2).
  std::vector<json> hits = {{{"score", "a"}, {"i", 0}}, {{"score", 1}, {"i", 1}}, {{"i", 2}}, {{"score", 2}, {"i", 3}}, {{"score", 1}, {"i", 4}}};
  sort_search_hits(hits);
  std::vector<int> order;
  for (const auto& h : hits) order.push_back(h["i"]);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 4, 0, 2}));
}

}  // namespace
}  // namespace qyx::tools
