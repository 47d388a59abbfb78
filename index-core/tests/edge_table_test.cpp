// The layers' edge files against the whole-index documents: the project map and the module graph
// answer from them what the documents answer, through builds, updates, renames and removals, for
// the graph's fresh and old manifests, for an index of the form before them and a damaged file.
#include <gtest/gtest.h>

#include <chrono>

#include "index-core/edge_table.hpp"
#include "index-core/index_build.hpp"
#include "index-core/module_graph.hpp"
#include "index-core/project_map.hpp"
#include "index-core/shard_repair.hpp"
#include "index-core/symbol_lookup.hpp"
#include "index-core/tests/index_test_support.hpp"
#include "index-core/update_index.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

// Layers that import each other, a file importing two, one nobody imports, a file whose name
// holds a tab, and a file the map leaves out.
void write_tree(const Project& p) {
  p.write("core/a.py", "def alpha():\n    pass\n\nclass AlphaThing:\n    pass\n");
  p.write("core/b.py", "import core.a\n\ndef beta_thing():\n    pass\n");
  p.write("app/main.py", "import core.a\nimport core.b\nimport lib.util\n\ndef main():\n    pass\n");
  p.write("lib/util.py", "import core.b\n\ndef util_one():\n    pass\n\ndef util_two():\n    pass\n");
  p.write("odd/we\tird.py", "import core.a\n\ndef tabbed_thing():\n    pass\n");
  p.write("top.py", "import app.main\n");
  p.write("notes.md", "# Notes\n");
}

// Every source file an hour old, so that no file is newer than the index.
void age_sources(const Project& p) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(p.root()))
    if (e.is_regular_file() && e.path().string().find("/.qyx/") == std::string::npos) fs::last_write_time(e.path(), old);
}

// Every index file's time moved back a minute, their order kept: a manifest the graph takes as old.
void age_index(const Project& p) {
  for (const auto& e : fs::recursive_directory_iterator(qyx_dir(p.root())))
    if (e.is_regular_file()) fs::last_write_time(e.path(), e.last_write_time() - std::chrono::minutes(1));
}

void fresh_process_caches() {
  testing::reset_json_file_cache();
  testing::reset_symbol_tables();
}

json reply(const std::expected<json, std::string>& r) { return r ? *r : json(r.error()); }

// The answers of a process that reads the edge files, and of one that reads the documents.
json answers(const Project& p) {
  const std::string root = p.root().string();
  json out = json::array();
  for (auto [files, symbols] : {std::pair<std::size_t, std::size_t>{140, 700}, {2, 3}, {1, 0}})
    out.push_back(reply(build_project_map(root, files, symbols)));
  for (const char* target : {"core/a.py", "a.py", " lib\\util.py ", "odd/we\tird.py", "app/screen.py", "nothing.py"})
    for (const char* direction : {"", "deps", "dependents", "sideways"})
      for (std::uint64_t depth : {1, 3})
        out.push_back(reply(module_graph(root, target, direction, depth)));
  return out;
}

// For the graph's fresh manifest and then an old one: the answers equal the documents', and
// came from the edge files when `from_files`.
void expect_answers_as_documents(const Project& p, bool from_files) {
  for (const bool old : {false, true}) {
    SCOPED_TRACE(old ? "old manifest" : "fresh manifest");
    if (old) age_index(p);
    fresh_process_caches();
    EXPECT_EQ(project_edges(p.root()) != nullptr, from_files);
    fresh_process_caches();
    const json ours = answers(p);
    fresh_process_caches();
    testing::DocumentsOnly documents;
    const json theirs = answers(p);
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << i;
  }
}

void update_ok(const Project& p, const std::vector<std::string>& paths) {
  auto r = update_project_index(p.root(), paths);
  ASSERT_TRUE(r) << r.error();
  age_sources(p);
}

TEST(EdgeFiles, MapAndGraphAnswerAsTheDocumentsThroughBuildsUpdatesRenamesAndRemovals) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  age_sources(p);
  for (const auto& [layer, record] : p.manifest()["layers"].items()) {
    SCOPED_TRACE(layer);
    ASSERT_TRUE(record.contains(kEdgeFileKey));
    EXPECT_TRUE(fs::is_regular_file(qyx_dir(p.root()) / "aoci.shards" / record[kEdgeFileKey].get<std::string>()));
  }
  expect_answers_as_documents(p, true);
  const json map = *build_project_map(p.root().string(), 140, 700);
  EXPECT_EQ(map["stats"]["files"], 6) << map.dump();

  // An edit that adds an import, a rename (one file gone, one new), a removal, each its own update.
  p.write("core/a.py", "import lib.util\n\ndef alpha_again():\n    pass\n");
  update_ok(p, {"core/a.py"});
  expect_answers_as_documents(p, true);
  fs::rename(p / "app/main.py", p / "app/screen.py");
  update_ok(p, {"app/main.py", "app/screen.py"});
  expect_answers_as_documents(p, true);
  fs::remove(p / "core/b.py");
  update_ok(p, {"core/b.py"});
  expect_answers_as_documents(p, true);
  // Of each layer only the edge file its record names is left.
  std::size_t edge_files = 0;
  for (const auto& e : fs::directory_iterator(qyx_dir(p.root()) / "aoci.shards"))
    edge_files += is_edge_file_name(e.path().filename().string());
  EXPECT_EQ(edge_files, p.manifest()["layers"].size());
}

TEST(EdgeFiles, TheMapAndAnOldManifestsGraphReadNeitherWholeIndexDocument) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  age_sources(p);
  p.write("core/a.py", "import lib.util\n\ndef alpha_again():\n    pass\n");
  update_ok(p, {"core/a.py"});
  age_index(p);
  fresh_process_caches();
  const json map = reply(build_project_map(p.root().string(), 140, 700));
  const json graph = reply(module_graph(p.root().string(), "core/a.py", "both", 3));
  ASSERT_EQ(graph["source"], "full") << graph.dump();
  // aoci.json and the query cache garbage but for their last bytes (their pass's id): neither
  // parses, and the answers are the same.
  for (const auto& [f, key] : {std::pair{query_cache_path(p.root()), "\"indexed_at\":"},
                                std::pair{aoci_json_path(p.root()), "\n  \"indexed_at\": "}}) {
    const std::string text = *core::read_file(f);
    const auto t = fs::last_write_time(f);
    ASSERT_TRUE(core::write_atomic(f, "garbage " + text.substr(text.rfind(key))));
    fs::last_write_time(f, t);
  }
  fresh_process_caches();
  EXPECT_EQ(reply(build_project_map(p.root().string(), 140, 700)), map);
  EXPECT_EQ(reply(module_graph(p.root().string(), "core/a.py", "both", 3)), graph);
}

TEST(EdgeFiles, AnIndexWithoutThemOrWithADamagedOneIsAnsweredFromTheDocuments) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  age_sources(p);
  // A damaged file: the documents answer, verify reports it and repair mends it.
  const std::string name = p.manifest()["layers"]["core"][kEdgeFileKey];
  ASSERT_TRUE(core::write_atomic(qyx_dir(p.root()) / "aoci.shards" / name, "qyx-edges 1\nLcore\n"));
  expect_answers_as_documents(p, false);
  const json v = verify_shards(p.root());
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["issues"][0], json({{"kind", "edges"}, {"layer", "core"}, {"shard", name}})) << v.dump();
  auto repaired = repair_index_shards(p.root());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["verify_after"]["ok"], true) << repaired->dump();
  age_sources(p);
  expect_answers_as_documents(p, true);

  // The index as the version before wrote it: no record names an edge file, none is there.
  ASSERT_TRUE(build_index(p.root(), BuildOptions{.force = true}));
  age_sources(p);
  json m = p.manifest();
  for (auto& record : m["layers"]) {
    fs::remove(qyx_dir(p.root()) / "aoci.shards" / record[kEdgeFileKey].get<std::string>());
    record.erase(kEdgeFileKey);
    record.erase(kEdgeHashKey);
  }
  ASSERT_TRUE(core::write_atomic(index_shards_manifest_path(p.root()), m.dump()));
  expect_answers_as_documents(p, false);
  // The next update writes them all.
  p.write("core/a.py", "def alpha_again():\n    pass\n");
  fresh_process_caches();
  update_ok(p, {"core/a.py"});
  for (const auto& [layer, record] : p.manifest()["layers"].items()) EXPECT_TRUE(record.contains(kEdgeFileKey)) << layer;
  expect_answers_as_documents(p, true);
}

}  // namespace
}  // namespace qyx::index
