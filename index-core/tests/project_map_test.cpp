// The project map over a built index and over hand-made ones.
#include <gtest/gtest.h>

#include "common/core/time.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/project_map.hpp"
#include "index-core/tests/index_test_support.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

// Fails the test with the map's error text and then returns null json, so the caller's own checks
// still run.
json map_ok(const Project& p, std::size_t files, std::size_t symbols) {
  auto r = build_project_map(p.root().string(), files, symbols);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : json();
}

// The map takes these stored entries as they are, so a test can give counts, deps and files that
// do not match what is on disk.
void write_index(const Project& p, const json& files) {
  ASSERT_TRUE(write_aoci_json(p.root(), json{{"version", 1}, {"indexed_at", core::now_rfc3339()}, {"files", files}}));
}

// Keeps the order of the nodes, so the tests can check sorting and grouping by comparing ids
// alone.
std::vector<std::string> ids(const json& map) {
  std::vector<std::string> out;
  for (const auto& n : map["nodes"]) out.push_back(n["id"]);
  return out;
}

// No index is built beforehand: the map has to manage from the bare folder. Neither file counts as
// code, so even the file nodes are missing.
TEST(ProjectMap, NoCodeFilesGivesAnEmptyMap) {
  Project p;
  p.write("README.md", "# x\n");
  p.write(".eslintrc", "{}\n");
  const json m = map_ok(p, 10, 60);
  EXPECT_EQ(m["nodes"], json::array());
  EXPECT_EQ(m["edges"], json::array());
  // Compares the whole object, so the limits have to be passed back and an additional key would
  // fail the test.
  EXPECT_EQ(m["stats"], (json{{"edges", 0}, {"files", 0}, {"max_files", 10}, {"max_symbols", 60}, {"nodes", 0}, {"symbols", 0}}));
  EXPECT_EQ(m["truncated"], false);
  EXPECT_EQ(m["mode"], "symbols");
  EXPECT_EQ(m["target"], "*");
  EXPECT_EQ(m["source"], "project_map");
  EXPECT_EQ(m["ok"], true);
}

TEST(ProjectMap, BuiltProjectNodesEdgesAndOrder) {
  Project p;
  p.write("src/a.rs", "// a\n\nfn foo() {}\nfn bar() {}\n");
  p.write("src/b.rs", "fn one() {}\nfn two() {}\nfn three() {}\n");
  p.write("src/c.py", "import a\n");
  p.write("MAIN.RS", "fn upper() {}\n");
  p.write("types/x.d.ts", "export function t() {}\n");
  p.write("notes.txt", "fn not_code() {}\n");
  ASSERT_TRUE(build_index(p.root()));
  // Quoted root with blanks around it.
  auto r = build_project_map("  \"" + p.root().string() + "\"  ", 10, 100);
  ASSERT_TRUE(r) << r.error();
  const json& m = *r;
  EXPECT_EQ(m["project"], p.root().string());
  // b.rs (3 details) first, then a.rs (2), then the ones with 1 in path order, then c.py (0).
  EXPECT_EQ(ids(m), (std::vector<std::string>{"f:src/b.rs", "s:src/b.rs:1:one:0", "s:src/b.rs:2:two:1",
                                              "s:src/b.rs:3:three:2", "f:src/a.rs", "s:src/a.rs:3:foo:0",
                                              "s:src/a.rs:4:bar:1", "f:MAIN.RS", "s:MAIN.RS:1:upper:0",
                                              "f:types/x.d.ts", "s:types/x.d.ts:1:t:0", "f:src/c.py"}));
  // b.rs and its three symbols fill places 0 to 3, so a.rs is node 4 and its foo is node 5.
  const json& file = m["nodes"][4];
  EXPECT_EQ(file, (json{{"file", "src/a.rs"}, {"id", "f:src/a.rs"}, {"kind", "file"}, {"label", "a.rs"},
                        {"layer", "src"}, {"line", 0}, {"path", "src/a.rs"}, {"symbols", 2}}));
  EXPECT_EQ(m["nodes"][5], (json{{"file", "src/a.rs"}, {"id", "s:src/a.rs:3:foo:0"}, {"kind", "fn"}, {"label", "foo"},
                                 {"line", 3}, {"path", "src/a.rs#foo"}}));
  // notes.txt does not count as code, although its text looks like a function.
  EXPECT_EQ(m["stats"]["files"], 5);
  // Three from b.rs, two from a.rs, one each from MAIN.RS and x.d.ts, and none from c.py.
  EXPECT_EQ(m["stats"]["symbols"], 7);
  EXPECT_EQ(m["edges_count"], m["edges"].size());
  EXPECT_EQ(m["truncated"], false);
  // Exactly max_files code files: truncated although none was left out.
  EXPECT_EQ(map_ok(p, 5, 100)["truncated"], true);
  // No symbol budget: file nodes only.
  const json none = map_ok(p, 10, 0);
  EXPECT_EQ(none["stats"]["symbols"], 0);
  EXPECT_EQ(none["stats"]["nodes"], 5);
  // Five files are below the limit of ten, so here it is the symbol budget that sets the flag.
  EXPECT_EQ(none["truncated"], true);
}

// A file the client marked is on the map that follows: the marker is taken in first.
TEST(ProjectMap, AMarkedFileIsTakenInBeforeTheMap) {
  Project p;
  p.write("src/a.rs", "fn foo() {}\n");
  ASSERT_TRUE(build_index(p.root()));
  // Written after the build, so the stored index does not know it yet.
  p.write("src/new_mod.py", "def new_fn():\n    pass\n");
  p.write(".qyx/index.dirty.json", R"([{"path":"src/new_mod.py","ts":"x"}])");
  const json m = map_ok(p, 10, 100);
  EXPECT_EQ(m["stats"]["files"], 2);
  EXPECT_NE(m.dump().find("new_fn"), std::string::npos) << m.dump();
}

// The budget of 3 is spent on symbols found in the current text, not on stored counts. z.py stores
// 3 but defines 2, which leaves 1 for a1; b.py then gets no symbol node, but its import edges
// stay. n.txt has the highest count and still no node, since it is not code, and gone.py keeps a
// bare file node without a file on disk.
TEST(ProjectMap, SymbolBudgetRunsOutMidFileAndLaterFilesKeepTheirImports) {
  Project p;
  // Stored counts order the files z (3 details), then a, then b; deps link them.
  write_index(p, {{"a.py", {{"symbols_detail", json::array({1, 2})}, {"deps", {"b.py", "z.py", "n.txt", 7}}, {"layer", 5}}},
                  {"b.py", {{"symbols_detail", json::array({1})}, {"deps", {"z.py", "a.py"}}}},
                  {"z.py", {{"symbols_detail", json::array({1, 2, 3})}, {"deps", {"a.py"}}}},
                  {"n.txt", {{"symbols_detail", json::array({1, 2, 3, 4})}}},
                  {"gone.py", json::object()}});
  p.write("z.py", "def z1():\n    pass\ndef z2():\n    pass\n");
  p.write("a.py", "def a1():\n    pass\n");
  p.write("b.py", "def b1():\n    pass\n");
  const json m = map_ok(p, 4, 3);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"f:z.py", "s:z.py:1:z1:0", "s:z.py:3:z2:1", "f:a.py", "s:a.py:1:a1:0",
                                              "f:b.py", "f:gone.py"}));
  // The stored count stays, whatever the current text; a non-string layer is copied.
  EXPECT_EQ(m["nodes"][0]["symbols"], 3);
  // a.py is node 3, after z.py and its two symbols.
  EXPECT_EQ(m["nodes"][3]["layer"], 5);
  EXPECT_EQ(m["nodes"][6]["layer"], nullptr);
  const json want_edges = json::array({
      {{"from", "f:z.py"}, {"kind", "defines"}, {"to", "s:z.py:1:z1:0"}},
      {{"from", "f:z.py"}, {"kind", "defines"}, {"to", "s:z.py:3:z2:1"}},
      {{"from", "f:z.py"}, {"kind", "imports"}, {"to", "f:a.py"}},
      {{"from", "f:a.py"}, {"kind", "defines"}, {"to", "s:a.py:1:a1:0"}},
      {{"from", "f:a.py"}, {"kind", "imports"}, {"to", "f:b.py"}},
      {{"from", "f:a.py"}, {"kind", "imports"}, {"to", "f:z.py"}},
      {{"from", "f:b.py"}, {"kind", "imports"}, {"to", "f:z.py"}},
      {{"from", "f:b.py"}, {"kind", "imports"}, {"to", "f:a.py"}},
  });
  // Within a file the defines edges come first, then the imports in the stored order of deps. The
  // entries "n.txt" and 7 in a.py's deps give no edge, as neither names a file on the map.
  EXPECT_EQ(m["edges"], want_edges);
  EXPECT_EQ(m["truncated"], true);
  // The edge budget: max_symbols + 8 * max_files.
  // The edge budget: ten files each importing all ten make 100 edges, cut to 0 + 8 * 10.
  json all = json::array(), files = json::object();
  for (int i = 0; i < 10; ++i) all.push_back("m" + std::to_string(i) + ".py");
  // Each file also lists itself, and that edge is kept: only so does each file add ten edges.
  for (const auto& f : all) files[f.get<std::string>()] = {{"deps", all}};
  // Replaces the earlier index. The m*.py files do not exist on disk, which does not matter for
  // edges that come from stored deps.
  write_index(p, files);
  const json cut = map_ok(p, 10, 0);
  EXPECT_EQ(cut["edges"].size(), 80u);
  EXPECT_EQ(cut["edges_count"], 80);
  EXPECT_EQ(cut["stats"]["edges"], 80);
  // With equal counts the files go in path order, so the 80 edges are those of m0.py to m7.py, and
  // the last one is m7.py's tenth import.
  EXPECT_EQ(cut["edges"][79], (json{{"from", "f:m7.py"}, {"kind", "imports"}, {"to", "f:m9.py"}}));
}

// All four keys lead to the same file, so its function would show up under each key that was read.
// Only the plain "x.py" gets a symbol node; "./x.py" is not read either, although it stays inside
// the root. The two keys with a stored detail come first, "../" before "/" in byte order.
TEST(ProjectMap, KeysOutsideTheRootKeepTheirNodeButAreNotRead) {
  Project p;
  p.write("inner/x.py", "def secret():\n    pass\n");
  const fs::path root = p.root() / "inner";
  // "../x.py" and an absolute key would name files that exist; neither may be opened.
  const std::string outside = (p.root() / "inner" / "x.py").string();
  ASSERT_TRUE(write_aoci_json(root, json{{"indexed_at", core::now_rfc3339()},
                                         {"files", {{"../inner/x.py", {{"symbols_detail", json::array({1})}}},
                                                    {outside, {{"symbols_detail", json::array({1})}}},
                                                    {"./x.py", json::object()},
                                                    {"x.py", json::object()}}}}));
  auto r = build_project_map(root.string(), 10, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"f:../inner/x.py", "f:" + outside, "f:./x.py", "f:x.py",
                                               "s:x.py:1:secret:0"}));
}

// A root that is a file gives the same text as one that does not exist, and the path in it is
// shown without the blanks.
TEST(ProjectMap, RootFailures) {
  Project p;
  p.write("f.txt", "x");
  EXPECT_EQ(build_project_map("  " + (p.root() / "f.txt").string() + " ", 10, 10).error(),
            "project не найден: " + (p.root() / "f.txt").string());
  EXPECT_EQ(build_project_map((p.root() / "nope").string(), 10, 10).error(),
            "project не найден: " + (p.root() / "nope").string());
  // No index and a build that cannot write one: the build's own text.
  p.write(".qyx", "a file where the folder should be");
  auto r = build_project_map(p.root().string(), 10, 10);
  ASSERT_FALSE(r);
  // Building directly yields the text to expect, so the test does not depend on how the failure is
  // worded.
  auto built = build_index(p.root());
  ASSERT_FALSE(built);
  EXPECT_EQ(r.error(), built.error());
}

}  // namespace
}  // namespace qyx::index
