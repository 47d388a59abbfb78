// The layers' symbol files against the whole-index documents: a name lookup answers from them
// what the documents answer, through builds, updates, renames and removals, for an index of the
// form before them and for writers stopped between their files; verify and repair know them.
#include <gtest/gtest.h>

#include <chrono>

#include "common/proc/process.hpp"
#include "index-core/file_membership.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/shard_repair.hpp"
#include "index-core/symbol_lookup.hpp"
#include "index-core/symbol_table.hpp"
#include "index-core/tests/index_test_support.hpp"
#include "index-core/update_index.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

// Layers of a few files, a name in Cyrillic (its lower-cased form differs), kinds of several
// languages, and a file whose name holds a tab.
void write_tree(const Project& p) {
  p.write("core/a.py", "def alpha():\n    pass\n\nclass AlphaThing:\n    pass\n");
  p.write("core/b.py", "import core.a\n\ndef beta_thing():\n    pass\n");
  p.write("ui/view.ts", "export function viewThing() {}\nexport class Привет {}\nconst answer = 42;\n");
  p.write("odd/we\tird.py", "def tabbed_thing():\n    pass\n");
  p.write("top.py", "def top_level():\n    pass\n");
  p.write("notes.md", "# Notes\n");
}

// Every source file an hour old, so that no file is newer than the index.
void age_sources(const Project& p) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(p.root()))
    if (e.is_regular_file() && e.path().string().find("/.qyx/") == std::string::npos) fs::last_write_time(e.path(), old);
}

void fresh_process_caches() {
  testing::reset_json_file_cache();
  testing::reset_symbol_tables();
}

// For a table of queries and limits: the answer equals the documents' answer, and came from the
// symbol files when `from_files`.
void expect_answers_as_documents(const Project& p, bool from_files) {
  const struct {
    const char* query;
    std::size_t limit;
  } cases[] = {{"", 100}, {"", 3}, {"thing", 100}, {"THING", 2}, {"привет", 10}, {"ПРИВЕТ", 10}, {"a", 0},
               {"  alpha ", 100}, {"nothing_like_it", 5}, {"tabbed", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + std::to_string(c.limit));
    fresh_process_caches();
    const json answer = lookup_symbols_detail(p.root().string(), c.query, c.limit);
    EXPECT_EQ(testing::last_lookup_read_symbol_files(), from_files);
    fresh_process_caches();
    EXPECT_EQ(answer, testing::lookup_symbols_from_documents(p.root().string(), c.query, c.limit));
    // A second lookup of the same process: the same answer from its kept table.
    EXPECT_EQ(lookup_symbols_detail(p.root().string(), c.query, c.limit), answer);
  }
  // The lookups of one file: its outline, its dependents, whether the index holds it.
  for (const char* path : {"core/a.py", "a.py", " core\\b.py ", "view.ts", "ui/screen.ts", "odd/we\tird.py", "missing.py",
                           "fresh/new_one.py", ""}) {
    SCOPED_TRACE(path);
    fresh_process_caches();
    const auto outline = file_symbol_outline(p.root().string(), path);
    const auto dependents = file_dependents(p.root(), path, 10);
    const bool contained = index_contains_file(p.root().string(), path);
    fresh_process_caches();
    testing::DocumentsOnly documents;
    EXPECT_EQ(outline, file_symbol_outline(p.root().string(), path));
    EXPECT_EQ(dependents, file_dependents(p.root(), path, 10));
    EXPECT_EQ(contained, index_contains_file(p.root().string(), path));
  }
}

void update_ok(const Project& p, const std::vector<std::string>& paths) {
  auto r = update_project_index(p.root(), paths);
  ASSERT_TRUE(r) << r.error();
  age_sources(p);
}

TEST(SymbolFiles, LookupsAnswerAsTheDocumentsThroughBuildsUpdatesRenamesAndRemovals) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  age_sources(p);
  const json m = p.manifest();
  for (const auto& [layer, record] : m["layers"].items()) {
    SCOPED_TRACE(layer);
    ASSERT_TRUE(record.contains(kSymbolFileKey));
    EXPECT_TRUE(fs::is_regular_file(qyx_dir(p.root()) / "aoci.shards" / record[kSymbolFileKey].get<std::string>()));
  }
  const json tabbed = lookup_symbols_detail(p.root().string(), "tabbed", 5);
  EXPECT_EQ(tabbed["symbols"][0]["file"], "odd/we\tird.py") << tabbed.dump();
  expect_answers_as_documents(p, true);

  // An edit in place, a rename (one file gone, one new), a removal, each its own update.
  p.write("core/a.py", "def alpha_again():\n    pass\n\nclass AlphaThing:\n    pass\n");
  update_ok(p, {"core/a.py"});
  expect_answers_as_documents(p, true);
  fs::rename(p / "ui/view.ts", p / "ui/screen.ts");
  update_ok(p, {"ui/view.ts", "ui/screen.ts"});
  expect_answers_as_documents(p, true);
  fs::remove(p / "core/b.py");
  update_ok(p, {"core/b.py"});
  expect_answers_as_documents(p, true);
  p.write("fresh/new_one.py", "def fresh_thing():\n    pass\n");
  update_ok(p, {"fresh/new_one.py"});
  expect_answers_as_documents(p, true);
  EXPECT_EQ(lookup_symbols_detail(p.root().string(), "fresh_thing", 5)["symbols"][0]["file"], "fresh/new_one.py");
  EXPECT_EQ(verify_shards(p.root())["ok"], true) << verify_shards(p.root()).dump();
  // Of each layer only the symbol file its record names is left.
  std::size_t sym_files = 0;
  for (const auto& e : fs::directory_iterator(qyx_dir(p.root()) / "aoci.shards"))
    sym_files += is_symbol_file_name(e.path().filename().string());
  EXPECT_EQ(sym_files, p.manifest()["layers"].size());
}

TEST(SymbolFiles, ALookupReadsNeitherWholeIndexDocument) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  age_sources(p);
  p.write("core/a.py", "def alpha_again():\n    pass\n");
  update_ok(p, {"core/a.py"});
  fresh_process_caches();
  const json before = lookup_symbols_detail(p.root().string(), "", 100);
  ASSERT_EQ(before["ok"], true);
  const auto outline = file_symbol_outline(p.root().string(), "a.py");
  ASSERT_EQ(outline.size(), 1u);
  const auto dependents = file_dependents(p.root(), "core/a.py", 10);
  ASSERT_EQ(dependents, std::vector<std::string>{"core/b.py"});
  // aoci.json garbage, and the query cache garbage but for its last bytes (its pass's id):
  // neither parses, and the answer is the same.
  const std::string query = *core::read_file(query_cache_path(p.root()));
  ASSERT_TRUE(core::write_atomic(query_cache_path(p.root()), "garbage " + query.substr(query.size() - 200)));
  ASSERT_TRUE(core::write_atomic(aoci_json_path(p.root()), "garbage"));
  for (const auto& f : {query_cache_path(p.root()), aoci_json_path(p.root())})
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::minutes(30));
  fresh_process_caches();
  EXPECT_EQ(lookup_symbols_detail(p.root().string(), "", 100), before);
  EXPECT_TRUE(testing::last_lookup_read_symbol_files());
  EXPECT_EQ(file_symbol_outline(p.root().string(), "a.py"), outline);
  EXPECT_EQ(file_dependents(p.root(), "core/a.py", 10), dependents);
}

TEST(SymbolFiles, DocumentsWrittenAgainAfterTheManifestAreWhatALookupReads) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  age_sources(p);
  // The same pass's id, other entries: the documents decide, not the symbol files.
  json doc = p.read_json(aoci_json_path(p.root()));
  for (auto& e : doc["files"]) e.erase("symbols_detail");
  ASSERT_TRUE(write_aoci_json(p.root(), doc));
  ASSERT_TRUE(write_query_cache(p.root(), build_query_cache(doc)));
  expect_answers_as_documents(p, false);
  EXPECT_EQ(lookup_symbols_detail(p.root().string(), "", 5)["state"], "building");
}

TEST(SymbolFiles, AnIndexWithoutThemIsAnsweredFromTheDocumentsAndTheNextUpdateWritesThemAll) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  age_sources(p);
  // The index as the version before wrote it: no record names a symbol file, none is there.
  json m = p.manifest();
  for (auto& record : m["layers"]) {
    fs::remove(qyx_dir(p.root()) / "aoci.shards" / record[kSymbolFileKey].get<std::string>());
    record.erase(kSymbolFileKey);
    record.erase(kSymbolHashKey);
  }
  ASSERT_TRUE(core::write_atomic(index_shards_manifest_path(p.root()), m.dump()));
  expect_answers_as_documents(p, false);
  EXPECT_EQ(verify_shards(p.root())["ok"], true);

  p.write("core/a.py", "def alpha_again():\n    pass\n");
  fresh_process_caches();
  update_ok(p, {"core/a.py"});
  for (const auto& [layer, record] : p.manifest()["layers"].items()) EXPECT_TRUE(record.contains(kSymbolFileKey)) << layer;
  expect_answers_as_documents(p, true);
}

TEST(SymbolFiles, ADamagedOneIsLeftAsideReportedAndRepaired) {
  Project p;
  write_tree(p);
  ASSERT_TRUE(build_index(p.root()));
  age_sources(p);
  const std::string name = p.manifest()["layers"]["core"][kSymbolFileKey];
  ASSERT_TRUE(core::write_atomic(qyx_dir(p.root()) / "aoci.shards" / name, "qyx-symbols 1\ncore\n"));
  expect_answers_as_documents(p, false);
  const json v = verify_shards(p.root());
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["issues"][0], json({{"kind", "symbols"}, {"layer", "core"}, {"shard", name}})) << v.dump();
  auto repaired = repair_index_shards(p.root());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["verify_after"]["ok"], true) << repaired->dump();
  expect_answers_as_documents(p, true);
}

// A writer in another process stopped at each point of an update's writes: the lookup answers
// what the documents answer (the pass before or this one), and the next update mends it all.
TEST(SymbolFiles, AnUpdateKilledBetweenItsWritesLeavesLookupsAsTheDocumentsAnswer) {
  for (const char* point : {"index.shard.write.pre", "index.shard.write.post", "index.rename.post",
                            "index.manifest.write.pre", "index.manifest.write.post"}) {
    SCOPED_TRACE(point);
    Project p;
    write_tree(p);
    ASSERT_TRUE(build_index(p.root()));
    p.write("ui/view.ts", "export function viewAgain() {}\n");
    update_ok(p, {"ui/view.ts"});  // the layer is newer than aoci.json before the killed pass
    p.write("ui/view.ts", "export function viewKilled() {}\n");
    p.write("core/a.py", "def alpha_killed():\n    pass\n");
    age_sources(p);
    proc::SpawnOptions opts;
    opts.argv = {qyx::testing::aoci_cli_bin(), "update", p.root().string(), "ui/view.ts", "core/a.py"};
    opts.env = proc::current_environment();
    (*opts.env)["QYX_FAULT_POINTS"] = std::string(point) + "=kill";
    auto child = proc::Child::spawn(opts);
    ASSERT_TRUE(child);
    EXPECT_EQ((*child)->wait_for(std::chrono::seconds(60)), 137);
    for (const char* q : {"", "view", "alpha"}) {
      SCOPED_TRACE(q);
      fresh_process_caches();
      const json answer = lookup_symbols_detail(p.root().string(), q, 100);
      fresh_process_caches();
      EXPECT_EQ(answer, testing::lookup_symbols_from_documents(p.root().string(), q, 100));
    }
    fresh_process_caches();
    update_ok(p, {"ui/view.ts", "core/a.py"});
    expect_answers_as_documents(p, true);
    EXPECT_EQ(lookup_symbols_detail(p.root().string(), "viewKilled", 5)["symbols"].size(), 1u);
  }
}

}  // namespace
}  // namespace qyx::index
