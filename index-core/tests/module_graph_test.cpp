// The module graph over hand-made full indexes and a built, sharded one.
#include <gtest/gtest.h>

#include <chrono>

#include "common/core/time.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/module_graph.hpp"
#include "index-core/tests/index_test_support.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;
using qyx::testing::ScopedEnv;

// Writes only the full index and no shard manifest, which is why graphs over it report "full" as
// their source. The ASSERT leaves just this helper when it fails; the calling test runs on.
void write_index(const Project& p, const json& files) {
  ASSERT_TRUE(write_aoci_json(p.root(), json{{"version", 1}, {"indexed_at", core::now_rfc3339()}, {"files", files}}));
}

// A target that is not found still comes back as a value, with "ok" false, so it passes the check
// here. Only a real error fails it, and then a null json is returned so that the caller can go on.
json graph_ok(const Project& p, const std::string& target, const std::string& direction = "", std::uint64_t depth = 1) {
  auto r = module_graph(p.root().string(), target, direction, depth);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : json();
}

// Keeps the order of the nodes array, so comparing the result also checks how the graph sorts its
// nodes.
std::vector<std::string> node_paths(const json& g) {
  std::vector<std::string> out;
  for (const auto& n : g["nodes"]) out.push_back(n["path"]);
  return out;
}

TEST(ModuleGraph, FindsTheStartAndWalksBothWays) {
  Project p;
  write_index(p, {{"src/main.rs", {{"deps", {"src/b.rs", 3}}, {"imports", {"x", "y"}}, {"layer", "src"}}},
                  {"src/b.rs", {{"dependents", {"src/main.rs"}}, {"deps", {"z/c.rs"}}}},
                  {"z/c.rs", {{"dependents", {"src/b.rs"}}}},
                  {"a/b.rs", json::object()},
                  {"b.rs", json::object()}});
  // Blanks around the target are dropped and the backslash becomes a slash, so the start is the
  // stored key src/main.rs.
  const json g = graph_ok(p, " src\\main.rs ", "", 2);
  EXPECT_EQ(g["start"], "src/main.rs");
  EXPECT_EQ(g["target"], "src/main.rs");
  EXPECT_EQ(g["direction"], "both");
  EXPECT_EQ(g["depth"], 2);
  EXPECT_EQ(g["source"], "full");
  EXPECT_EQ(g["project"], p.root().string());
  EXPECT_EQ(g["stale"], false);
  EXPECT_EQ(g["shards_loaded"], 0);
  EXPECT_EQ(g["layers_total"], 0);
  EXPECT_EQ(g["truncated"], false);
  // Nodes in path order, not walk order.
  EXPECT_EQ(node_paths(g), (std::vector<std::string>{"src/b.rs", "src/main.rs", "z/c.rs"}));
  // The counts are the lengths of the stored lists: deps is 2 because the number 3 is counted,
  // although it gives no edge. The entry has no dependents list, which counts as 0.
  EXPECT_EQ(g["nodes"][1], (json{{"dependents", 0}, {"deps", 2}, {"depth", 0}, {"imports", 2}, {"layer", "src"},
                                 {"path", "src/main.rs"}}));
  // z/c.rs is reached at depth 2, the limit, and is not expanded: its own dependents list would
  // otherwise add a fourth edge, from src/b.rs to z/c.rs. Its entry has no layer, so the node
  // carries null.
  EXPECT_EQ(g["nodes"][2]["layer"], nullptr);
  // A deps B found twice: once through A's deps, once through B's dependents.
  EXPECT_EQ(g["edges"], (json::array({{{"from", "src/main.rs"}, {"kind", "deps"}, {"to", "src/b.rs"}},
                                      {{"from", "src/b.rs"}, {"kind", "deps"}, {"to", "z/c.rs"}},
                                      {{"from", "src/main.rs"}, {"kind", "dependents"}, {"to", "src/b.rs"}}})));
  EXPECT_EQ(g["edges_count"], 3);

  // Depth 0 is 1: the start and its direct neighbours, not expanded.
  const json one = graph_ok(p, "src/main.rs", "deps", 0);
  EXPECT_EQ(one["depth"], 1);
  EXPECT_EQ(node_paths(one), (std::vector<std::string>{"src/b.rs", "src/main.rs"}));
  // Direction is compared exactly: "Deps" walks nowhere.
  const json cap = graph_ok(p, "src/main.rs", "Deps", 3);
  // A direction that matches nothing is no error: the start is still found and returned alone.
  EXPECT_EQ(cap["ok"], true);
  EXPECT_EQ(node_paths(cap), std::vector<std::string>{"src/main.rs"});
  EXPECT_EQ(cap["edges"], json::array());
  // The first key in ascending order that ends with "/" and the target wins over the exact one.
  EXPECT_EQ(graph_ok(p, "b.rs")["start"], "a/b.rs");
}

TEST(ModuleGraph, FailuresAndNoStart) {
  Project p;
  json files = json::object();
  // The zero padding makes string order equal number order, so the first 20 keys are m00.py to
  // m19.py.
  for (int i = 0; i < 25; ++i) files["m" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".py"] = json::object();
  write_index(p, files);
  const json miss = graph_ok(p, "x");
  json known = json::array();
  for (int i = 0; i < 20; ++i) known.push_back("m" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".py");
  // A miss lists the first 20 of the 25 keys as "known"; comparing the whole object also shows
  // that no nodes or edges are sent along.
  EXPECT_EQ(miss, (json{{"error", "модуль не найден: x"}, {"known", known}, {"ok", false}, {"source", "full"}}));
  // A target of blanks only is empty once trimmed and gives an error, unlike an unknown name,
  // which gives a value with "ok" false.
  EXPECT_EQ(module_graph(p.root().string(), "  \t", "", 1).error(), "aoci_graph: нужен target (путь модуля)");
  EXPECT_EQ(module_graph((p.root() / "nope").string(), "x", "", 1).error(),
            "project не найден: " + (p.root() / "nope").string());
}

// The cap counts the start as well: hub.py plus 29 of its 40 deps make 30 nodes, and only the 29
// edges to kept nodes are returned.
TEST(ModuleGraph, StopsAtThirtyNodes) {
  Project p;
  json hub_deps = json::array(), files = json::object();
  for (int i = 0; i < 40; ++i) {
    const std::string name = "d/" + std::to_string(100 + i) + ".py";
    hub_deps.push_back(name);
    files[name] = json::object();
  }
  files["hub.py"] = {{"deps", hub_deps}};
  write_index(p, files);
  const json g = graph_ok(p, "hub.py", "deps");
  EXPECT_EQ(g["nodes"].size(), 30u);
  EXPECT_EQ(g["edges"].size(), 29u);
  EXPECT_EQ(g["truncated"], true);
  // Exactly 30 reachable: truncated as well.
  hub_deps.erase(hub_deps.begin() + 29, hub_deps.end());
  files["hub.py"] = {{"deps", hub_deps}};
  write_index(p, files);
  const json exact = graph_ok(p, "hub.py", "deps");
  EXPECT_EQ(exact["nodes"].size(), 30u);
  EXPECT_EQ(exact["truncated"], true);
}

// A built project: a.py imports b.py, so a deps b and b's dependents hold a.
struct Sharded : ::testing::Test {
  Project p;
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a built
  // index. The files fall into two layers, the root with a.py and b.py, and lib with c.py.
  void SetUp() override {
    p.write("a.py", "import b\n\ndef fa():\n    pass\n");
    p.write("b.py", "def fb():\n    pass\n");
    p.write("lib/c.py", "def fc():\n    pass\n");
    ASSERT_TRUE(build_index(p.root()));
  }
  // Freshness is judged by the manifest file's write time, so moving that back is enough to age
  // it; its content stays as built.
  void age_manifest(int secs) {
    fs::last_write_time(index_shards_manifest_path(p.root()), fs::file_time_type::clock::now() - std::chrono::seconds(secs));
  }
  // Depth 2 in both directions expands b.py too, so the edge between the two files is found from
  // either end.
  json graph() { return graph_ok(p, "a.py", "both", 2); }
};

TEST_F(Sharded, SourceFollowsTheManifestsFreshness) {
  const json fresh = graph();
  EXPECT_EQ(fresh["source"], "manifest");
  EXPECT_EQ(fresh["stale"], false);
  EXPECT_EQ(fresh["shards_loaded"], 1);  // only the root layer was touched
  EXPECT_EQ(fresh["layers_total"], 2);
  EXPECT_EQ(node_paths(fresh), (std::vector<std::string>{"a.py", "b.py"}));
  EXPECT_EQ(fresh["edges"].size(), 2u);

  struct Case {
    const char* fresh_env;
    const char* source;
    bool stale;
  };
  // With the manifest 45 seconds old, only the exact text "0" keeps it in use, and the answer is
  // then marked stale. Unset, " 0" and "false" all lead to the full index, which is not stale.
  for (const Case& c : {Case{nullptr, "full", false}, Case{"0", "manifest", true}, Case{" 0", "full", false},
                        Case{"false", "full", false}}) {
    ScopedEnv env("QYX_INDEX_GRAPH_FRESH", c.fresh_env);
    age_manifest(45);
    const json g = graph();
    EXPECT_EQ(g["source"], c.source) << (c.fresh_env ? c.fresh_env : "unset");
    EXPECT_EQ(g["stale"], c.stale) << (c.fresh_env ? c.fresh_env : "unset");
    // Both sources must describe the same nodes, so switching between them changes only the fields
    // about the source.
    EXPECT_EQ(g["nodes"], fresh["nodes"]);
  }
}

TEST_F(Sharded, DirtyMarkerOrAnOldShardVersionReadsTheFullIndex) {
  // A marker with an empty change list is already enough to turn the graph away from the shards.
  p.write(".qyx/index.dirty.json", "{\"changes\":[]}");
  EXPECT_EQ(graph()["source"], "full");
  // The marker has to go first, or it would hide whether the old version alone leads to the full
  // index.
  fs::remove(dirty_marker_path(p.root()));
  json manifest = p.manifest();
  manifest["index_version"] = 1;
  ASSERT_TRUE(write_file_atomic(index_shards_manifest_path(p.root()), manifest.dump()));
  EXPECT_EQ(graph()["source"], "full");
}

TEST_F(Sharded, AManifestShardThatIsNoPlainNameCountsAsMissing) {
  json manifest = p.manifest();
  // The reference writes into the manifest itself, so the shard name is replaced in both layers.
  for (auto& [layer, entry] : manifest["layers"].items()) entry["shard"] = "../aoci.json";
  ASSERT_TRUE(write_file_atomic(index_shards_manifest_path(p.root()), manifest.dump()));
  const json g = graph();
  EXPECT_EQ(g["source"], "manifest");
  // The start is still found, but its shard is not loaded, so a.py has no layer and no deps to
  // follow to b.py.
  EXPECT_EQ(node_paths(g), std::vector<std::string>{"a.py"});
  EXPECT_EQ(g["nodes"][0]["layer"], nullptr);
}

}  // namespace
}  // namespace qyx::index
