/*
 * Drives update_project_index on small projects: a test builds an index, changes sources, updates,
 * and compares what the readers return with what lies below .qyx. A build leaves whole documents
 * such as aoci.json and chunks.json; an ordinary update writes the shards of the touched layers
 * and the manifests, and readers lay those over the whole documents, told apart by the pass ids
 * full_index_at and indexed_at. Parsed documents are cached in the process, so several checks run
 * before and after a cache reset, or through aoci_cli in another process. The step hook is
 * process-wide state: a test that sets it has to clear it again.
 */
#include "index-core/update_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "common/core/hash.hpp"
#include "common/core/os_error.hpp"
#include "index-core/chunk_reading.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_store.hpp"
#include "index-core/module_graph.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/symbol_lookup.hpp"
#include "index-core/shard_repair.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "index-core/tests/index_test_support.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;
using Paths = std::vector<std::string>;

// A failed update marks the test as failed but does not stop it: the caller gets a null json, so
// its later checks on the reply fail as well. The error text is streamed only when the expectation
// fails, so error() is not read from a result that holds a value.
json update(const Project& p, const Paths& paths) {
  auto r = update_project_index(p.root(), paths);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : json();
}

// ASSERT_TRUE returns from this helper alone; after a failed build the calling test runs on with
// whatever index there is.
void build(const Project& p) {
  auto r = build_index(p.root());
  ASSERT_TRUE(r.has_value()) << r.error();
}

// A json object iterates in the order of its sorted keys, so the expected lists in the tests are
// alphabetical whatever order the writer used.
std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// a.py imports b, c imports a; e stands by for a new import.
void write_graph(const Project& p) {
  p.write("a.py", "import b\n\ndef alpha():\n    return b.beta()\n");
  p.write("b.py", "def beta():\n    return 1\n");
  // The import of d has no file to resolve to until a test writes d.py; up to then c.py depends on
  // a.py alone. With Gamma the graph has four files and four symbols, the base of the counts
  // below.
  p.write("c.py", "import a\nimport d\n\nclass Gamma:\n    pass\n");
  p.write("e.py", "def epsilon():\n    return 2\n");
}

// Every `dependents` array of the index, with the entry that holds it.
std::vector<std::pair<std::string, std::string>> all_dependents(const json& files) {
  // Each pair is the entry that holds the array first, then the dependent named in it, so a stale
  // link can be reported with its holder.
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = files.begin(); it != files.end(); ++it)
    if (it->contains("dependents") && (*it)["dependents"].is_array())
      for (const auto& d : (*it)["dependents"]) out.emplace_back(it.key(), d.get<std::string>());
  return out;
}

// Three layers of two files each, and a top-level file.
void write_layers(const Project& p) {
  // Seven files in all; the counts of 7 and 11 in the tests start from here.
  p.write("core/a.py", "def alpha():\n    return 1\n");
  p.write("core/b.py", "import core.a\n\ndef beta():\n    return 2\n");
  p.write("ui/view.ts", "export function view() {}\n");
  p.write("ui/list.ts", "export function list() {}\n");
  p.write("docs/guide.md", "# Guide\n\nHow the parts fit.\n");
  p.write("docs/notes.md", "# Notes\n");
  p.write("main.py", "import core.b\n");
}

// What `aoci_cli <command> <root> <arg>` prints: a reader in another process.
std::string cli_output(const Project& p, const std::string& command, const std::string& arg) {
  // The command line goes through a shell with its arguments in single quotes, so neither the root
  // nor `arg` may hold a single quote. Standard error is joined to the output, which lets a
  // failing check print what went wrong.
  return qyx::testing::command_output("'" + std::string(qyx::testing::aoci_cli_bin()) + "' " + command + " '" +
                                      p.root().string() + "' '" + arg + "' 2>&1");
}

std::set<std::string> changed_between(const std::map<std::string, std::pair<std::string, fs::file_time_type>>& before,
                                      const std::map<std::string, std::pair<std::string, fs::file_time_type>>& after);

// Pins down which files an update may touch. The set of changed names is compared exactly, so a
// file written needlessly fails the test just as a missing write does.
TEST(IndexUpdate, AnEditRewritesOnlyTheShardsOfItsLayerAndTheManifestsAndEveryReaderSeesIt) {
  Project p;
  write_layers(p);
  // Larger layers beside: the edited one holds a small share of the index.
  for (int i = 0; i < 4; ++i) {
    // Shards laid over aoci.json are folded in by a changed build once they hold more than a
    // quarter of the index. These 4 x 12 functions keep core and ui together below that share, so
    // the later build_index call still reports mode update.
    std::string text;
    for (int f = 0; f < 12; ++f) text += "def lib" + std::to_string(i) + "_function_" + std::to_string(f) + "():\n    return 0\n\n";
    p.write("lib" + std::to_string(i) + "/m.py", text);
  }
  build(p);
  const auto before = p.index_files();
  // Symbol and token files get a new name when their layer is rewritten and the old ones are
  // deleted. The manifest from before the update is kept because it is where the old names can
  // still be found.
  const json built_manifest = p.manifest();
  p.write("core/a.py", "def alpha_two():\n    return 1\n");
  update(p, {"core/a.py"});
  const auto after = p.index_files();
  const json m = p.manifest();
  // Bytes and modification times of everything else as the build left them: aoci.json,
  // chunks.json and the query cache included. The layer's symbol and token files are new ones.
  EXPECT_EQ(changed_between(before, after),
            (std::set<std::string>{".qyx/aoci.shards/core.json", ".qyx/aoci.shards/manifest.json",
                                   ".qyx/chunks.shards/core.json", ".qyx/chunks.shards/manifest.json", ".qyx/index.lock",
                                   testing::symbol_file_path(built_manifest, "core"), testing::symbol_file_path(m, "core"),
                                   testing::token_file_path(built_manifest, "core"), testing::token_file_path(m, "core")}));
  // full_index_at stays the id of the pass that wrote aoci.json, while indexed_at moves with the
  // update. A layer whose own indexed_at equals full_index_at, as ui does here, has nothing newer
  // than the whole documents; core carries the update's id.
  EXPECT_EQ(m["full_index_at"], p.read_json(aoci_json_path(p.root()))["indexed_at"]);
  EXPECT_NE(m["indexed_at"], m["full_index_at"]);
  EXPECT_EQ(m["layers"]["core"]["indexed_at"], m["indexed_at"]);
  EXPECT_EQ(m["layers"]["ui"]["indexed_at"], m["full_index_at"]);
  EXPECT_EQ(p.read_json(p / ".qyx/aoci.shards/core.json")["indexed_at"], m["indexed_at"]);

  // This process's readers and a fresh one's: the full index, the query cache, the chunks, a
  // query and a symbol lookup in another process, each with the edit and nothing else changed.
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh);
    if (fresh) testing::reset_json_file_cache();
    const json files = p.files();
    EXPECT_EQ(files["core/a.py"]["symbols"], json::array({"alpha_two"}));
    // The seven files of write_layers and the four lib0 to lib3 modules.
    EXPECT_EQ(files.size(), 11u);
    EXPECT_EQ(p.aoci()["indexed_at"], m["indexed_at"]);
    EXPECT_EQ(p.aoci()["stats"]["files"], 11);
    EXPECT_EQ((*load_query_cache_json(p.root()))["files"]["core/a.py"]["symbols"], json::array({"alpha_two"}));
    EXPECT_EQ((*load_query_cache_json(p.root()))["files"].size(), 11u);
    EXPECT_NE(p.chunks()["files"]["core/a.py"].dump().find("alpha_two"), std::string::npos);
    EXPECT_EQ(p.chunks()["indexed_at"], m["indexed_at"]);
  }
  const std::string symbols = cli_output(p, "symbols", "alpha_two");
  EXPECT_NE(symbols.find("core/a.py"), std::string::npos) << symbols;
  const std::string query = cli_output(p, "query", "alpha_two");
  EXPECT_NE(query.find("core/a.py"), std::string::npos) << query;
  EXPECT_EQ(verify_shards(p.root())["ok"], true) << verify_shards(p.root()).dump();
  EXPECT_EQ(index_status_report(p.root())["needs_repair"], false);

  // A build that finds nothing changed writes nothing; one that finds a file changed writes
  // what an update of it writes: its layer's shards and the manifests, over the same aoci.json.
  const auto updated = p.index_files();
  auto b = build_index(p.root());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)["unchanged"], true);
  auto now = p.index_files();
  // Even a build that finds nothing to do takes the lock, and that touches the lock file, so it is
  // left out on both sides.
  now.erase(".qyx/index.lock");
  auto was = updated;
  was.erase(".qyx/index.lock");
  EXPECT_EQ(now, was);
  p.write("ui/view.ts", "export function view_two() {}\n");
  auto edited = build_index(p.root());
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ((*edited)["builder"]["mode"], "update");
  EXPECT_EQ((*edited)["files"], 11);  // the whole index, as a full pass reports it
  // `was` has lost its lock file entry above, so index.lock counts as a new name here and belongs
  // to the expected set.
  EXPECT_EQ(changed_between(was, p.index_files()),
            (std::set<std::string>{".qyx/aoci.shards/manifest.json", ".qyx/aoci.shards/ui.json",
                                   ".qyx/chunks.shards/manifest.json", ".qyx/chunks.shards/ui.json", ".qyx/index.lock",
                                   testing::symbol_file_path(m, "ui"), testing::symbol_file_path(p.manifest(), "ui"),
                                   testing::token_file_path(m, "ui"), testing::token_file_path(p.manifest(), "ui")}));
  // The core layer was laid over aoci.json by the earlier update, and the ui pass must not drop
  // it: both layers now come from their shards.
  EXPECT_EQ(p.files()["core/a.py"]["symbols"], json::array({"alpha_two"}));
  EXPECT_EQ((*load_query_cache_json(p.root()))["files"]["ui/view.ts"]["symbols"], json::array({"view_two"}));
}

// The names below .qyx whose bytes or times differ between two listings, or that only one has.
std::set<std::string> changed_between(const std::map<std::string, std::pair<std::string, fs::file_time_type>>& before,
                                      const std::map<std::string, std::pair<std::string, fs::file_time_type>>& after) {
  std::set<std::string> out;
  // Two passes are needed: this one finds new and altered names, the next the names that are gone.
  // A file replaced under a new name therefore shows up twice, once as the old name and once as
  // the new.
  for (const auto& [name, file] : after)
    if (!before.contains(name) || before.at(name) != file) out.insert(name);
  for (const auto& [name, file] : before)
    if (!after.contains(name)) out.insert(name);
  return out;
}

// The part files of a layer's record in a shard folder's manifest (the one file without parts).
std::set<std::string> part_files(const Project& p, const char* sub, const std::string& layer) {
  std::set<std::string> out;
  // The elements handed out by shard_parts are pointers, so the manifest stays in a local through
  // the loop. It is const, and indexing a const json needs the key to exist: `layer` has to be one
  // the manifest names.
  const json m = p.read_json(p / ".qyx" / sub / "manifest.json");
  for (const json* part : shard_parts(m["layers"][layer])) out.insert(std::string(".qyx/") + sub + "/" + (*part)["shard"].get<std::string>());
  return out;
}

// Every reader of the index, in this process with its caches and a fresh one, and in another
// process, finds `symbol` in m040.py and each of the 81 files.
void expect_every_reader_sees(const Project& p, const std::string& symbol) {
  // The first round reads through whatever this process has cached since the change, the second
  // after the cache is dropped. A fault in bringing held documents up to date shows in the first
  // round only, a fault in the files themselves in both.
  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh);
    if (fresh) testing::reset_json_file_cache();
    const json files = p.files();
    EXPECT_EQ(files.size(), 81u);
    EXPECT_NE(files["m040.py"]["symbols"].dump().find(symbol), std::string::npos);
    EXPECT_NE((*load_query_cache_json(p.root()))["files"]["m040.py"].dump().find(symbol), std::string::npos);
    EXPECT_NE(p.chunks()["files"]["m040.py"].dump().find(symbol), std::string::npos);
    EXPECT_NE(read_chunks_for_files(p.root(), {"m040.py"}, 1000).dump().find(symbol), std::string::npos);
    const json layer_chunks = read_chunks_for_layer(p.root(), "(root)", 100000);
    // One of the 81 files lies outside the (root) layer, hence 80 here and in the symbol listing
    // below.
    EXPECT_EQ(layer_chunks["files"], 80) << layer_chunks["files"];
    EXPECT_NE(layer_chunks.dump().find(symbol), std::string::npos);
    // `symbol` must match one symbol of the layer and no more: a name contained in another one
    // would give two results and stop the helper at the size check, which also guards the access
    // to element 0.
    const json symbols = layer_symbols(p.root().string(), "(root)", symbol, 10);
    ASSERT_EQ(symbols["symbols"].size(), 1u) << symbols.dump();
    EXPECT_EQ(symbols["symbols"][0]["file"], "m040.py");
    EXPECT_EQ(symbols["files"], 80);
    auto query = query_index(p.root().string(), symbol, "(root)", 5, 0);
    ASSERT_TRUE(query) << query.error();
    EXPECT_NE(query->dump().find("m040.py"), std::string::npos) << query->dump();
    // Links have to survive the change along with the symbols: the graph around m040.py still has
    // its three nodes, itself included.
    auto graph = module_graph(p.root().string(), "m040.py", "both", 1);
    ASSERT_TRUE(graph) << graph.error();
    EXPECT_EQ((*graph)["nodes"].size(), 3u) << graph->dump();
  }
  EXPECT_NE(cli_output(p, "symbols", symbol).find("m040.py"), std::string::npos);
  EXPECT_NE(cli_output(p, "query", symbol).find("m040.py"), std::string::npos);
  EXPECT_EQ(verify_shards(p.root())["ok"], true) << verify_shards(p.root()).dump();
  const json status = index_status_report(p.root());
  EXPECT_EQ(status["needs_repair"], false) << status.dump();
  EXPECT_EQ(status["state"], "ready");
}

// `path` edited (or removed) and updated by another process: this process's current documents,
// brought up to date from the shards that pass wrote, hold the change and are what a fresh
// reader makes.
void expect_an_update_elsewhere_laid_over(const Project& p, const std::string& path, bool remove = false) {
  // Reading both documents first fills this process's cache. Without that the later reads would
  // simply load the new files, and bringing held documents up to date would go untested.
  const json files = p.files(), query = *load_query_cache_json(p.root());
  if (remove)
    fs::remove(p / path);
  else
    p.write(path, *core::read_file(p / path) + "def edited_elsewhere():\n    return 3\n");
  // The call returns when the other process has ended, so its shards are in place before the next
  // read. Its output is not checked by itself, only shown if the comparison fails.
  const std::string out = cli_output(p, "update", path);
  const json now = p.files(), now_chunks = p.chunks(), now_query = *load_query_cache_json(p.root());
  EXPECT_NE(now, files) << out;
  EXPECT_NE(now_query, query);
  EXPECT_EQ(now.contains(path), !remove);
  EXPECT_EQ(now_chunks["files"].contains(path), !remove);
  if (!remove) EXPECT_NE(now_chunks["files"][path].dump().find("edited_elsewhere"), std::string::npos);
  // The layer's parts read whole again, as that pass left them.
  const json symbols = layer_symbols(p.root().string(), "(root)", remove ? path.substr(0, 4) : "edited_elsewhere", 100);
  // For a removal the search text is the first four characters of the path, as in m075 for
  // m075.py, the prefix its functions share, and nothing may be left. For an edit one match is
  // expected, so the helper can make its edit once per project: a second file with
  // edited_elsewhere would give two.
  EXPECT_EQ(symbols["symbols"].size(), remove ? 0u : 1u) << symbols.dump();
  EXPECT_EQ(symbols["files"], layer_symbols(p.root().string(), "(root)", "", 1)["files"]);
  EXPECT_EQ(read_chunks_for_layer(p.root(), "(root)", 100000)["files"], symbols["files"]);
  // From here the documents are made again from disk, and they have to equal, key for key, those
  // that were patched in memory.
  testing::reset_json_file_cache();
  EXPECT_EQ(p.files(), now);
  EXPECT_EQ(p.chunks(), now_chunks);
  EXPECT_EQ(*load_query_cache_json(p.root()), now_query);
}

// A layer that is split into parts is rewritten by part, not as a whole. The test works out the
// expected set of changed files from the manifests, since part names are not fixed.
TEST(IndexUpdate, AnEditInALargeLayerRewritesOnlyItsPartsAndTheManifestsAndEveryReaderSeesIt) {
  Project p;
  testing::write_large_top_layer(p);
  build(p);
  const std::set<std::string> layer_parts = part_files(p, "aoci.shards", "(root)"),
                              chunk_parts = part_files(p, "chunks.shards", "(root)");
  // With fewer parts, replacing one of them could hardly be told from rewriting the whole layer.
  ASSERT_GE(layer_parts.size(), 3u);
  ASSERT_GE(chunk_parts.size(), 3u);
  const auto before = p.index_files();
  const json built_manifest = p.manifest();
  std::string text = *core::read_file(p / "m040.py");
  p.write("m040.py", text + "def edited_here():\n    return 2\n");
  update(p, {"m040.py"});
  // Of each shard, the part that held the file went and its replacement came, and so did the
  // layer's symbol, edge and token files; bytes and modification times of every other index file
  // are as the build left them.
  std::set<std::string> expected{".qyx/aoci.shards/manifest.json", ".qyx/chunks.shards/manifest.json", ".qyx/index.lock",
                                 testing::symbol_file_path(built_manifest, "(root)"), testing::symbol_file_path(p.manifest(), "(root)"),
                                 testing::token_file_path(built_manifest, "(root)"), testing::token_file_path(p.manifest(), "(root)")};
  // The edge file also changes its name, so the old and the new one are both expected. A record
  // without the key yields a path ending in "?", which no index file has, and the comparison of
  // the sets then fails.
  for (const json& m : {built_manifest, p.manifest()})
    expected.insert(".qyx/aoci.shards/" + m["layers"]["(root)"].value("edge_file", std::string("?")));
  for (const auto& [sub, old_parts] : {std::pair{"aoci.shards", layer_parts}, std::pair{"chunks.shards", chunk_parts}}) {
    const std::set<std::string> now = part_files(p, sub, "(root)");
    // The added function is small enough that no part is split or joined: as many parts as before,
    // one of them exchanged.
    EXPECT_EQ(now.size(), old_parts.size());
    std::vector<std::string> gone, came;
    // set_difference needs sorted input, which both sets give by their iteration order.
    std::ranges::set_difference(old_parts, now, std::back_inserter(gone));
    std::ranges::set_difference(now, old_parts, std::back_inserter(came));
    ASSERT_EQ(gone.size(), 1u) << sub;
    ASSERT_EQ(came.size(), 1u) << sub;
    expected.insert(gone[0]);
    expected.insert(came[0]);
  }
  EXPECT_EQ(changed_between(before, p.index_files()), expected);
  const json m = p.manifest();
  // Each part covers a range of paths. The one whose range holds m040.py carries the id of the
  // update, the others still that of the full pass.
  for (const auto& part : m["layers"]["(root)"]["parts"])
    EXPECT_EQ(part["indexed_at"], part_range_holds(part, "m040.py") ? m["indexed_at"] : m["full_index_at"]);
  // The order matters: this check expects 81 files, so it has to run before m075.py is removed two
  // lines further down.
  expect_every_reader_sees(p, "edited_here");
  expect_an_update_elsewhere_laid_over(p, "m070.py");
  expect_an_update_elsewhere_laid_over(p, "m075.py", true);
}

// The parts of each large layer put together into the one file of the form before parts, its
// record naming that file alone.
void to_one_file_form(const Project& p) {
  for (const char* sub : {"aoci.shards", "chunks.shards"}) {
    const fs::path dir = p / ".qyx" / sub;
    json m = p.read_json(dir / "manifest.json");
    for (auto& [layer, record] : m["layers"].items()) {
      // Layers that already are a single file stay as they are, so calling this twice on a project
      // does no harm.
      if (!record.contains("parts")) continue;
      json files = json::object(), head;
      for (const auto& part : record["parts"]) {
        // After the loop `head` is the document of the last part; the version and, where present,
        // the complete flag of the joined file are taken from it. Each part has to be read before
        // its file is removed.
        head = p.read_json(dir / part["shard"].get<std::string>());
        for (const auto& [path, entry] : head["files"].items()) files[path] = entry;
        fs::remove(dir / part["shard"].get<std::string>());
      }
      // The text is put together by hand to keep version and indexed_at in front: dumping a json
      // object would sort the keys. The id comes from the layer's record, not from a part, because
      // parts may be of different passes.
      std::string text = "{\"version\":" + head["version"].dump() + ",\"indexed_at\":" + record["indexed_at"].dump();
      if (head.contains("complete")) text += ",\"complete\":" + head["complete"].dump();
      text += ",\"layer\":" + json(layer).dump() + ",\"files\":" + files.dump() + "}";
      const std::string name = shard_file_stem(layer) + ".json";
      ASSERT_TRUE(write_file_atomic(dir / name, text));
      record.erase("parts");
      // Size and hash are those of the exact text written. If they were left at the old values,
      // verify_shards would report the layer, and the tests expect it to find nothing wrong.
      record["bytes"] = text.size();
      record["hash"] = core::fnv1a64_hex(text);
      record["shard"] = name;
    }
    ASSERT_TRUE(write_file_atomic(dir / "manifest.json", m.dump()));
  }
  // The files were changed behind the back of the index code, so documents cached from the parts
  // must go before anything is read.
  testing::reset_json_file_cache();
}

TEST(IndexUpdate, ALargeLayerOfTheOneFileFormIsReadVerifiedAndUpdatedIntoParts) {
  Project p;
  testing::write_large_top_layer(p);
  build(p);
  to_one_file_form(p);
  // The file name is spelled out, so a change in shard_file_stem is noticed here. This also gives
  // the two checks for absent files at the end their weight: with an outdated name they would pass
  // without proving anything.
  ASSERT_EQ(part_files(p, "aoci.shards", "(root)"), (std::set<std::string>{".qyx/aoci.shards/-root--139331c8.json"}));
  expect_every_reader_sees(p, "m040_function_7");
  expect_an_update_elsewhere_laid_over(p, "m070.py");
  EXPECT_GE(part_files(p, "aoci.shards", "(root)").size(), 3u);
  // The other process's update has turned the layer into parts again. Joining them once more lets
  // an update in this process make the same step.
  to_one_file_form(p);
  std::string text = *core::read_file(p / "m040.py");
  p.write("m040.py", text + "def edited_here():\n    return 2\n");
  update(p, {"m040.py"});
  EXPECT_GE(part_files(p, "aoci.shards", "(root)").size(), 3u);
  EXPECT_GE(part_files(p, "chunks.shards", "(root)").size(), 3u);
  EXPECT_FALSE(fs::exists(p / ".qyx/aoci.shards/-root--139331c8.json"));
  EXPECT_FALSE(fs::exists(p / ".qyx/chunks.shards/-root--139331c8.json"));
  expect_every_reader_sees(p, "edited_here");
}

// Two updates of different layers, one here and one in another process, have to add up over one
// unchanged aoci.json; afterwards a build folds them in.
TEST(IndexUpdate, UpdatesInARowLayTheirShardsOverTheSameFullIndex) {
  Project p;
  write_layers(p);
  build(p);
  // Read straight from disk, without the overlaid shards, so that the later comparison can tell
  // that aoci.json itself was left alone.
  const json base = p.read_json(aoci_json_path(p.root()));
  p.write("ui/view.ts", "export function view_two() {}\n");
  update(p, {"ui/view.ts"});
  const json first = p.manifest();
  // The next update in another process: this one brings the documents it holds up to date
  // from the layers that changed, and one made afresh from the files agrees.
  const json held = p.aoci();
  // The second update removes a file from an existing layer and adds one in a layer that did not
  // exist, so both a shrinking and a new shard are laid over.
  fs::remove(p / "docs/notes.md");
  p.write("extra/new.py", "def fresh():\n    pass\n");
  const std::string other = qyx::testing::command_output("'" + std::string(qyx::testing::aoci_cli_bin()) +
                                                         "' update '" + p.root().string() + "' docs/notes.md extra/new.py 2>&1");
  EXPECT_NE(other.find("\"ok\":true"), std::string::npos) << other;
  const json m = p.manifest();
  EXPECT_EQ(m["full_index_at"], base["indexed_at"]);
  EXPECT_EQ(m["layers"]["ui"]["indexed_at"], first["indexed_at"]);
  EXPECT_EQ(m["layers"]["extra"]["indexed_at"], m["indexed_at"]);
  json seen[2];
  for (int fresh = 0; fresh < 2; ++fresh) {
    SCOPED_TRACE(fresh);
    if (fresh) testing::reset_json_file_cache();
    const json files = p.files();
    EXPECT_EQ(files["ui/view.ts"]["symbols"], json::array({"view_two"}));
    EXPECT_FALSE(files.contains("docs/notes.md"));
    EXPECT_EQ(files["extra/new.py"]["symbols"], json::array({"fresh"}));
    // Seven files at the start, one removed and one added.
    EXPECT_EQ(files.size(), 7u);
    EXPECT_EQ(p.aoci()["layers"]["extra"], 1);
    EXPECT_EQ(p.aoci()["layers"]["docs"], 1);
    EXPECT_EQ(p.aoci()["stats"]["files"], 7);
    EXPECT_EQ(p.aoci()["indexed_at"], m["indexed_at"]);
    EXPECT_FALSE((*load_query_cache_json(p.root()))["files"].contains("docs/notes.md"));
    EXPECT_TRUE((*load_query_cache_json(p.root()))["files"].contains("extra/new.py"));
    EXPECT_TRUE(p.chunks()["files"].contains("extra/new.py"));
    EXPECT_FALSE(p.chunks()["files"].contains("docs/notes.md"));
    // Round 0 keeps the documents patched in the cache, round 1 those made afresh from disk; all
    // three kinds are compared as a whole after the loop.
    seen[fresh] = json{{"aoci", p.aoci()}, {"chunks", p.chunks()}, {"query", *load_query_cache_json(p.root())}};
  }
  EXPECT_EQ(seen[0], seen[1]) << json::diff(seen[0], seen[1]).dump();
  EXPECT_NE(held, p.aoci());
  EXPECT_EQ(p.read_json(aoci_json_path(p.root())), base);  // never rewritten by an update
  EXPECT_EQ(verify_shards(p.root())["ok"], true) << verify_shards(p.root()).dump();

  // The shards laid over aoci.json now hold more than a quarter of the index: a build that finds
  // nothing changed still writes nothing; the next one that finds a change folds them in, and
  // the whole-index files are of its pass again.
  const auto before_fold = p.index_files();
  auto b = build_index(p.root());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)["unchanged"], true);
  EXPECT_EQ(changed_between(before_fold, p.index_files()), std::set<std::string>{".qyx/index.lock"});
  p.write("extra/new.py", "def fresher():\n    pass\n");
  b = build_index(p.root());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)["builder"]["mode"], "build");
  // `current` is what the readers give, `full` the bare aoci.json. After the fold they must agree,
  // because no shard is newer than the whole file any more.
  const json current = p.files();
  EXPECT_EQ(current["extra/new.py"]["symbols"], json::array({"fresher"}));
  const json full = p.read_json(aoci_json_path(p.root()));
  // (A build resolves no namespaces: the entries it extracts again lack the update's.)
  for (const auto& [path, entry] : current.items()) {
    json ours = full["files"][path], theirs = entry;
    ours.erase("namespace");
    theirs.erase("namespace");
    EXPECT_EQ(ours, theirs) << path;
  }
  // The loop goes through `current` and would not notice an entry that `full` has in addition; the
  // equal sizes rule that out.
  EXPECT_EQ(full["files"].size(), current.size());
  EXPECT_EQ(p.manifest()["full_index_at"], full["indexed_at"]);
  EXPECT_EQ(p.manifest()["indexed_at"], full["indexed_at"]);
  EXPECT_EQ(p.read_json(query_cache_path(p.root()))["indexed_at"], full["indexed_at"]);
  b = build_index(p.root());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*b)["unchanged"], true);
}

// The manifests are taken back to their earlier form by hand. Reading, verifying and the status
// report are checked before the update, since that update writes the aoci manifest in the present
// form again.
TEST(IndexUpdate, AnIndexOfTheFormBeforeIsReadAndUpdated) {
  Project p;
  write_layers(p);
  build(p);
  // The manifests as they were written before: no ids of their own per shard, no full_index_at,
  // every file's layer named.
  const json built = p.files();
  for (const char* sub : {"aoci.shards", "chunks.shards"}) {
    json m = p.read_json(p / ".qyx" / sub / "manifest.json");
    m.erase("full_index_at");
    m.erase("layers_by_path");
    json file_layers = json::object();
    for (auto& [layer, record] : m["layers"].items()) record.erase("indexed_at");
    for (const auto& [path, entry] : built.items()) file_layers[path] = entry["layer"];
    m["file_layers"] = file_layers;
    ASSERT_TRUE(write_file_atomic(p / ".qyx" / sub / "manifest.json", m.dump()));
  }
  testing::reset_json_file_cache();
  EXPECT_EQ(verify_shards(p.root())["ok"], true);
  EXPECT_EQ(index_status_report(p.root())["state"], "ready");
  EXPECT_EQ(p.files()["core/a.py"]["symbols"], json::array({"alpha"}));
  p.write("core/a.py", "def alpha_two():\n    return 1\n");
  update(p, {"core/a.py"});
  testing::reset_json_file_cache();
  EXPECT_EQ(p.files()["core/a.py"]["symbols"], json::array({"alpha_two"}));
  EXPECT_EQ(p.files().size(), 7u);
  // The records had lost their ids. The update gives the untouched ui layer the id of the full
  // pass, which says that its shard is not newer than aoci.json.
  EXPECT_EQ(p.manifest()["layers"]["ui"]["indexed_at"], p.manifest()["full_index_at"]);
  EXPECT_EQ(verify_shards(p.root())["ok"], true) << verify_shards(p.root()).dump();
  EXPECT_EQ(index_status_report(p.root())["needs_repair"], false);
}

TEST(IndexUpdate, UnchangedFilesAreANoOpThatWritesNothing) {
  Project p;
  write_graph(p);
  build(p);
  // The marker names a file whose content is the same as in the index. An update that finds
  // nothing to write must still clear it, or the file would stay marked as changed.
  p.write(".qyx/index.dirty.json", R"([{"path":"a.py","ts":"x"}])");
  const auto before = p.index_files();
  json r = update(p, {"a.py", "b.py"});
  ASSERT_TRUE(r.contains("lock_wait_ms") && r.contains("ms"));
  // Both durations differ from run to run; without them the reply can be compared as a whole.
  r.erase("lock_wait_ms");
  r.erase("ms");
  // files counts the whole index, unchanged only the two paths that were passed in.
  EXPECT_EQ(r, json::parse(R"({"changed":0,"files":4,"no_op":true,"ok":true,"removed":0,"unchanged":2})"));
  auto after = p.index_files();
  EXPECT_FALSE(fs::exists(p / ".qyx/index.dirty.json"));
  // The marker is the one file expected to disappear, so it is taken out of the earlier listing
  // before the two are compared.
  auto unmarked = before;
  unmarked.erase(".qyx/index.dirty.json");
  unmarked.erase(".qyx/index.lock");  // the holder's pid goes into the lock file
  after.erase(".qyx/index.lock");
  EXPECT_EQ(after, unmarked);

  // Without chunks.json an update has no chunk store to lay its shards over: a build makes
  // every file again, the chunk store whole.
  fs::remove(p / ".qyx/chunks.json");
  json w = update(p, {"a.py", "b.py"});
  EXPECT_FALSE(w.contains("no_op"));
  EXPECT_EQ(w["rebuilt"], true);
  EXPECT_EQ(w["files"], 4);
  EXPECT_EQ(p.chunks()["complete"], true);
  const auto rewritten = p.index_files();
  // `second` is the modification time. It is compared alone because a file written again may well
  // hold the same bytes as before.
  for (const char* name : {".qyx/aoci.json", ".qyx/aoci.query.json", ".qyx/aoci.shards/manifest.json",
                           ".qyx/chunks.shards/manifest.json"})
    EXPECT_NE(rewritten.at(name).second, before.at(name).second) << name;
  EXPECT_TRUE(rewritten.contains(".qyx/chunks.json"));
}

TEST(IndexUpdate, AWriteReportsItsCountsAndTheManifestKeepsTheBuilderRecord) {
  Project p;
  write_graph(p);
  build(p);
  p.write("a.py", "import b\n\ndef alpha():\n    return 3\n\ndef alpha_two():\n    pass\n");
  json r = update(p, {"a.py"});
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"changed", "chunk_layers", "chunks", "files", "indexed_at", "manifest", "ms", "ok",
                                                   "removed", "shard_layers", "symbols", "unchanged"}));
  EXPECT_EQ(r["changed"], 1);
  EXPECT_EQ(r["files"], 4);
  // The reply counts the symbols of the whole index: alpha, alpha_two, beta, Gamma and epsilon.
  EXPECT_EQ(r["symbols"], 5);
  EXPECT_EQ(r["chunks"], 4);
  // All four files lie at the top level and so in one layer, which makes one index shard and one
  // chunk shard.
  EXPECT_EQ(r["shard_layers"], 1);
  EXPECT_EQ(r["chunk_layers"], 1);
  EXPECT_EQ(r["manifest"], index_shards_manifest_path(p.root()).string());
  const json b = p.manifest()["builder"];
  EXPECT_EQ(p.manifest()["mode"], "update");
  EXPECT_EQ(b["mode"], "update");
  for (const char* k : {"build_ms", "lock_wait_ms", "finished_at"}) EXPECT_TRUE(b.contains(k)) << k;
  EXPECT_TRUE(b["phases"].contains("graph_ms"));
  EXPECT_EQ(b["changed"], 1);
  EXPECT_EQ(b["removed"], 0);
  // The three files the update was not asked about are not counted as unchanged; only paths from
  // the change list are.
  EXPECT_EQ(b["unchanged"], 0);
  // Counts files read again because their stored hash no longer fits. An entry that had no hash is
  // counted as changed but not here, as a later test shows.
  EXPECT_EQ(b["hash_reindexed"], 1);
  EXPECT_EQ(b["files"], 4);
}

TEST(IndexUpdate, ADeletedFileOrAFolderInItsPlaceLeavesTheGraph) {
  for (bool folder : {false, true}) {
    Project p;
    write_graph(p);
    build(p);
    ASSERT_EQ(p.files()["a.py"]["deps"], json::array({"b.py"}));
    fs::remove(p / "b.py");
    // The path still exists but is no regular file now. A check for existence alone would keep the
    // old entry.
    if (folder) fs::create_directory(p / "b.py");
    json r = update(p, {"b.py"});
    EXPECT_EQ(r["removed"], 1);
    const json files = p.files();
    EXPECT_FALSE(files.contains("b.py"));
    EXPECT_FALSE(p.chunks()["files"].contains("b.py"));
    // The source of a.py still says import b and was not in the change list; its edge goes because
    // the target has left the index, while its link from c.py stays.
    EXPECT_EQ(files["a.py"]["deps"], json::array());
    EXPECT_EQ(files["a.py"]["dependents"], json::array({"c.py"}));
    for (const auto& [holder, d] : all_dependents(files)) EXPECT_NE(d, "b.py") << holder;
  }
}

TEST(IndexUpdate, ANewFileIsLinkedToItsImporters) {
  Project p;
  write_graph(p);
  build(p);
  ASSERT_EQ(p.files()["c.py"]["deps"], json::array({"a.py"}));
  p.write("d.py", "def delta():\n    pass\n");
  json r = update(p, {"d.py"});
  EXPECT_EQ(r["changed"], 1);
  const json files = p.files();
  // c.py was not passed to the update. Its import of d was kept in its entry although nothing
  // matched it, so the new file can be linked without reading c.py again.
  EXPECT_EQ(files["c.py"]["deps"], json::array({"a.py", "d.py"}));
  EXPECT_EQ(files["d.py"]["dependents"], json::array({"c.py"}));
}

// A new file is placed by relinking only the importers that could name it, and the graph comes
// out as a build from nothing makes it: a better-ranked form, a stem found at last, a file named
// by its folder (which takes the pass over the whole graph).
TEST(IndexUpdate, NewFilesRelinkTheImportersThatCouldNameThem) {
  Project p;
  // With only utils.ts present, ./utils resolves to it. Once utils.js exists it is the better
  // match for an importing .js file, so an edge that was right before has to move.
  p.write("web/main.js", "import { u } from './utils';\n");
  p.write("web/utils.ts", "export const u = 1;\n");
  p.write("app/a.py", "import helpers\nimport json\n");
  p.write("app/b.py", "import pkg\n");
  p.write("other/x.py", "def x():\n    pass\n");
  // Forty importers whose imports the new files cannot answer. They form a layer of their own, so
  // relinking more than needed would show as a write to many.json.
  for (int i = 0; i < 40; ++i) p.write("many/m" + std::to_string(i) + ".py", "import other.x\n");
  build(p);
  ASSERT_EQ(p.files()["web/main.js"]["deps"], json::array({"web/utils.ts"}));
  ASSERT_EQ(p.files()["app/a.py"]["deps"], json::array());
  p.write("web/utils.js", "export const u = 2;\n");
  p.write("lib/helpers.py", "def helper():\n    pass\n");
  const auto before = p.index_files();
  json r = update(p, {"web/utils.js", "lib/helpers.py"});
  EXPECT_EQ(r["changed"], 2);
  std::set<std::string> written;
  for (const auto& [name, file] : p.index_files())
    if (!before.contains(name) || before.at(name) != file) written.insert(name);
  // The untouched layer's shards stay as they were.
  EXPECT_FALSE(written.contains(".qyx/aoci.shards/many.json"));
  const json files = p.files();
  EXPECT_EQ(files["web/main.js"]["deps"], json::array({"web/utils.js"}));
  // The old target has to lose its dependent when the edge moves, or the graph would list main.js
  // under both files.
  EXPECT_EQ(files["web/utils.ts"]["dependents"], json::array());
  EXPECT_EQ(files["app/a.py"]["deps"], json::array({"lib/helpers.py"}));
  EXPECT_EQ(files["lib/helpers.py"]["dependents"], json::array({"app/a.py"}));
  p.write("pkg/__init__.py", "");
  update(p, {"pkg/__init__.py"});
  EXPECT_EQ(p.files()["app/b.py"]["deps"], json::array({"pkg/__init__.py"}));

  auto graph = [](const json& all) {
    json out = json::object();
    // Only the two link lists are compared; other fields, such as the namespace, may differ
    // between an update and a build.
    for (const auto& [path, entry] : all.items()) out[path] = {entry["deps"], entry["dependents"]};
    return out;
  };
  const json updated = graph(p.files());
  // Without force the build would find no changed file and leave the updated graph in place,
  // comparing it with itself.
  ASSERT_TRUE(build_index(p.root(), {.force = true}));
  EXPECT_EQ(updated, graph(p.files()));
}

TEST(IndexUpdate, ANewImportChangesOnlyTheImporterAndItsTarget) {
  Project p;
  write_graph(p);
  // Gives e.py a dependent before the update, so the test shows that a.py is added to the list and
  // put in sorted order, not that a new list replaces the old.
  p.write("z.py", "import e\n");
  build(p);
  const json before = p.files();
  ASSERT_EQ(before["e.py"]["dependents"], json::array({"z.py"}));
  p.write("a.py", "import b\nimport e\n\ndef alpha():\n    pass\n");
  update(p, {"a.py"});
  json after = p.files();
  EXPECT_EQ(after["a.py"]["deps"], json::array({"b.py", "e.py"}));
  EXPECT_EQ(after["e.py"]["dependents"], json::array({"a.py", "z.py"}));
  EXPECT_EQ(after["a.py"]["dependents"], before["a.py"]["dependents"]);
  // Whole entries are compared, so even a refreshed field in a file that was not concerned would
  // fail.
  for (const char* same : {"b.py", "c.py", "z.py"}) EXPECT_EQ(after[same], before[same]) << same;
  json e_before = before["e.py"], e_after = after["e.py"];
  e_before.erase("dependents");
  e_after.erase("dependents");
  EXPECT_EQ(e_after, e_before);
}

TEST(IndexUpdate, ARereadFileGetsExactlyTheEntryKeys) {
  Project p;
  write_graph(p);
  p.write("empty.py", "");
  build(p);
  json files = p.files();
  // Planted in the stored entry to prove that rereading a file makes its entry anew and does not
  // merge into the old one.
  files["b.py"]["stale_key"] = 1;  // an old entry's other keys are not carried
  json doc = p.aoci();
  doc["files"] = files;
  ASSERT_TRUE(write_aoci_json(p.root(), doc));
  p.write("b.py", "def beta():\n    return 2\n");
  p.write("n.py", "a");
  update(p, {"b.py", "n.py", "empty.py"});
  files = p.files();
  EXPECT_EQ(keys_of(files["b.py"]),
            (std::vector<std::string>{"content_hash", "dependents", "deps", "doc", "ext", "imports", "keywords", "layer",
                                      "mtime", "namespace", "path", "size", "symbols", "symbols_detail"}));
  // n.py holds the single byte a and empty.py nothing. With another hash function the values kept
  // in existing indexes would no longer fit unchanged files, and these two literals would fail
  // first.
  EXPECT_EQ(files["n.py"]["content_hash"], "af63dc4c8601ec8c");
  EXPECT_EQ(files["empty.py"]["content_hash"], "cbf29ce484222325");
  EXPECT_EQ(files["b.py"]["symbols_detail"], json::parse(R"([{"kind":"fn","line":1,"name":"beta"}])"));

  // The full index's top-level keys, in the order the full build writes them.
  const std::string text = *core::read_file(aoci_json_path(p.root()));
  std::vector<std::string> top;
  std::size_t pos = 0;
  // A parsed object would hide the order of the keys, so the text itself is searched. A line
  // break, exactly two spaces and a quote mark a top-level key, as deeper ones are indented
  // further; adding 4 steps over these characters, and the key runs to the next quote.
  while ((pos = text.find("\n  \"", pos)) != std::string::npos) {
    pos += 4;
    top.push_back(text.substr(pos, text.find('"', pos) - pos));
  }
  EXPECT_EQ(top, (std::vector<std::string>{"files", "indexed_at", "layers", "project", "stats", "version"}));
}

TEST(IndexUpdate, ExtensionAndNamespaceRules) {
  // The extension is taken from the last dot of the file name and lower-cased: x.tar.GZ gives gz.
  // It is empty for a name that merely begins or ends with a dot, for a dot in a folder name, and
  // for bytes that are not valid text.
  const std::vector<std::pair<std::string, std::string>> exts = {
      {"Makefile", ""}, {".env", ""}, {"..", ""}, {"src/A.PY", "py"}, {"x.tar.GZ", "gz"}, {"dir.d/file", ""},
      {"name.", ""}, {"bad.\xff", ""}};
  for (const auto& [path, ext] : exts) EXPECT_EQ(file_ext(path), ext) << path;

  // A declaration this far down is not found: the expected result for this text is empty, since
  // only the beginning of a file is searched.
  std::string late(4000, '\n');
  late += "namespace Late;\n";
  // The keyword has to start its line apart from blanks, so a commented-out namespace does not
  // count. A declaration without a name is passed over and the next one taken, which gives Second.
  const std::vector<std::pair<std::string, std::string>> spaces = {
      {"using X;\r\nnamespace A.B;\r\n", "A.B"},
      {"  namespace X {\n}", "X"},
      {"namespace ;\nnamespace Second\n", "Second"},
      {"// namespace Not\n", ""},
      {late, ""}};
  for (const auto& [text, ns] : spaces) EXPECT_EQ(cs_namespace(text), ns) << text.substr(0, 30);

  Project p;
  p.write("Lib/Thing.cs", "namespace Lib.Core;\nclass Thing {}\n");
  p.write("Makefile", "all:\n");
  build(p);
  // Changes the name and also the form, from a file-wide namespace to one with a block, and the
  // entry has to follow both.
  p.write("Lib/Thing.cs", "namespace Lib.Other {\n}\n");
  update(p, {"Lib/Thing.cs", "Makefile"});
  EXPECT_EQ(p.files()["Lib/Thing.cs"]["namespace"], "Lib.Other");
  EXPECT_EQ(p.files()["Makefile"]["ext"], "");
}

// The update extracts every language of the scanner: a changed TypeScript and Rust file get
// their symbols, imports, doc and keywords, and their imports become edges.
TEST(IndexUpdate, ChangedScriptAndRustFilesGetEveryExtraction) {
  Project p;
  write_graph(p);
  p.write("web/util.ts", "export function helper() {}\n");
  p.write("src/lib.rs", "pub fn start() {}\n");
  p.write("src/net/mod.rs", "pub struct Socket;\n");
  build(p);
  p.write("web/main.ts", "// Entry of the web page.\nimport { helper } from './util';\nexport const ApiRoot = 1;\n"
                         "let count = 0;\nexport class MainView {}\n");
  p.write("src/lib.rs", "//! The crate root.\n//! Starts the server.\nmod net;\nuse std::io::{self, Read};\n\n"
                        "pub async fn serveHTTP() {}\n");
  update(p, {"web/main.ts", "src/lib.rs"});
  const json files = p.files();
  const json& ts = files["web/main.ts"];
  EXPECT_EQ(ts["symbols_detail"], json::parse(R"([{"name":"ApiRoot","kind":"const","line":3},
      {"name":"count","kind":"variable","line":4},{"name":"MainView","kind":"class","line":5}])"));
  EXPECT_EQ(ts["imports"], json({"./util"}));
  EXPECT_EQ(ts["doc"], "Entry of the web page.");
  // ApiRoot is split at its capitals into api and root. Words from the path, the symbols and the
  // doc line are merged, each once and sorted.
  EXPECT_EQ(ts["keywords"], json({"api", "count", "entry", "main", "page", "root", "the", "view", "web"}));
  EXPECT_EQ(ts["deps"], json({"web/util.ts"}));
  EXPECT_EQ(files["web/util.ts"]["dependents"], json({"web/main.ts"}));

  const json& rs = files["src/lib.rs"];
  EXPECT_EQ(rs["symbols"], json({"serveHTTP"}));
  // mod net counts as an import, and the braces of the use line give self and Read as names of
  // their own. Only net matches a file of the project, hence the single dependency below.
  EXPECT_EQ(rs["imports"], json({"net", "std::io", "self", "Read"}));
  EXPECT_EQ(rs["doc"], "The crate root. Starts the server.");
  // The run of capitals in serveHTTP falls apart into single letters, which is where h and t come
  // from; the repeated T is listed once.
  EXPECT_EQ(rs["keywords"], json({"crate", "h", "lib", "root", "serve", "server", "src", "starts", "t", "the"}));
  EXPECT_EQ(rs["deps"], json({"src/net/mod.rs"}));
}

TEST(IndexUpdate, UnreadableFilesKeepTheirEntryAndOldEntriesWithoutAHashAreReread) {
  Project p;
  write_graph(p);
  build(p);
  const json before = p.files();
  // One file too large to be read and one that is not valid UTF-8. Both exist, so they must not be
  // treated as removed either.
  p.write("a.py", std::string(2'000'001, 'x'));
  p.write("b.py", "\xff\xfe not text");
  json r = update(p, {"a.py", "b.py"});
  EXPECT_EQ(p.files()["a.py"], before["a.py"]);
  EXPECT_EQ(p.files()["b.py"], before["b.py"]);
  // A file that could not be read counts neither as changed nor as unchanged.
  EXPECT_EQ(r["changed"], 0);
  EXPECT_EQ(r["unchanged"], 0);

  json doc = p.aoci();
  // Without a stored hash there is nothing to compare with, so c.py is read again although its
  // content is the same; e.py still has its hash and is left alone.
  doc["files"]["c.py"].erase("content_hash");
  ASSERT_TRUE(write_aoci_json(p.root(), doc));
  r = update(p, {"c.py", "e.py"});
  EXPECT_EQ(r["changed"], 1);
  EXPECT_EQ(r["unchanged"], 1);
  EXPECT_EQ(p.manifest()["builder"]["hash_reindexed"], 0);
}

TEST(IndexUpdate, TheChangeListIsNormalisedAndStaysInsideTheRoot) {
  Project p;
  p.write("src/a.py", "def one():\n    pass\n");
  build(p);
  p.write("src/a.py", "def two():\n    pass\n");
  p.write("../outside.py", "def secret():\n    pass\n");
  // Three of these are spellings of src/a.py, with backslashes, with repeated ./ and plain, and
  // must count as one file. A bare ./ names no file, and the last two lie outside the root,
  // although at least outside.py really exists.
  json r = update(p, {".\\src\\a.py", "././src/a.py", "./", "src/a.py", "../outside.py", "/etc/hostname"});
  EXPECT_EQ(r["changed"], 1);
  EXPECT_EQ(keys_of(p.files()), (std::vector<std::string>{"src/a.py"}));

  qyx::testing::TempDir tmp;
  const fs::path missing = tmp / "nope";
  auto e = update_project_index(missing, {"a.py"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "project не найден: " + missing.string());
  // The refusal has to come before any folder is made; otherwise a mistyped root would leave a
  // .qyx behind.
  EXPECT_FALSE(fs::exists(missing / ".qyx"));
}

TEST(IndexUpdate, ALockHeldByAnotherProcessRefusesTheUpdateAndALeftoverFileDoesNot) {
  Project p;
  write_graph(p);
  build(p);
  p.write("a.py", "import b\n");
  p.write(".qyx/index.dirty.json", R"([{"path":"a.py","ts":"x"}])");
  auto before = p.index_files();
  {
    // The lock is held as long as this object lives, so the inner block ends where the lock is
    // given back.
    auto holder = testing::hold_index_lock(p.root());
    const auto t0 = std::chrono::steady_clock::now();
    auto r = update_project_index(p.root(), {"a.py"});
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "index.lock занят: " + p.root().string());
    // The update waits for the lock for some seconds before it gives up. The upper bound is wide,
    // so a slow machine does not fail the test while an endless wait does.
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_LE(waited, std::chrono::seconds(20));
    auto after = p.index_files();
    after.erase(".qyx/index.lock");
    before.erase(".qyx/index.lock");
    // The listing includes the dirty marker, so this also shows that a refused update keeps it and
    // the change is not forgotten.
    EXPECT_EQ(after, before);
  }
  // A leftover file nobody holds, however young, is no obstacle, and it stays.
  qyx::testing::write_text(index_lock_path(p.root()), "1\n");
  json r = update(p, {"a.py"});
  EXPECT_EQ(r["changed"], 1);
  EXPECT_TRUE(fs::exists(index_lock_path(p.root())));
  EXPECT_FALSE(fs::exists(p / ".qyx/index.dirty.json"));
}

TEST(IndexUpdate, FailuresReleaseTheLockAndKeepTheMarker) {
  Project p;
  write_graph(p);
  build(p);
  p.write(".qyx/index.dirty.json", R"([{"path":"a.py","ts":"x"}])");
  p.write("a.py", "import b\nimport e\n");

  // Throws while the lock is already held. The exception has to come back as an error result, and
  // the lock has to be released on the way out.
  set_update_step_hook_for_tests([](std::string_view step) {
    if (step == "locked") throw std::runtime_error("disk on fire");
  });
  auto thrown = update_project_index(p.root(), {"a.py"});
  // The hook stays set for the whole process; if it were left, the next update in this test would
  // throw as well.
  set_update_step_hook_for_tests({});
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("disk on fire"), std::string::npos);
  EXPECT_TRUE(testing::index_lock_is_free(p.root()));
  EXPECT_TRUE(fs::exists(p / ".qyx/index.dirty.json"));

  // The layer shards cannot be written where a file stands in for their folder.
  fs::remove_all(p / ".qyx/aoci.shards");
  p.write(".qyx/aoci.shards", "not a folder");
  auto failed = update_project_index(p.root(), {"a.py"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), testing::not_a_folder_error(p / ".qyx/aoci.shards"));  // the shard writer's, as it is
  EXPECT_EQ(p.files()["a.py"]["deps"], json::array({"b.py", "e.py"}));  // written before the failure
  // The marker may be cleared only after a complete pass. Kept here, it still tells that a.py is
  // waiting for an update.
  EXPECT_TRUE(fs::exists(p / ".qyx/index.dirty.json"));
  EXPECT_TRUE(testing::index_lock_is_free(p.root()));
}

TEST(IndexUpdate, AMarkingDuringTheUpdateOutlivesIt) {
  Project p;
  write_graph(p);
  build(p);
  p.write(".qyx/index.dirty.json", R"([{"path":"a.py","ts":"1"}])");
  p.write("a.py", "import e\n");
  // Puts a second marking in place after the update has taken the lock, which is when a concurrent
  // edit could arrive. The mutex of the marker is held for the write, so that it cannot cross the
  // update's own work on that file.
  set_update_step_hook_for_tests([&](std::string_view step) {
    if (step != "locked") return;
    std::lock_guard lock(dirty_marker_mutex());
    qyx::testing::write_text(dirty_marker_path(p.root()), R"([{"path":"a.py","ts":"1"},{"path":"b.py","ts":"2"}])");
  });
  json r = update(p, {"a.py"});
  set_update_step_hook_for_tests({});
  EXPECT_EQ(r["changed"], 1);
  // Removing the marker because a.py is done would lose the marking of b.py, which this update
  // never looked at.
  EXPECT_TRUE(fs::exists(p / ".qyx/index.dirty.json"));
}

TEST(IndexUpdate, CallsFromManyThreadsRunOneAtATime) {
  Project p;
  write_graph(p);
  build(p);
  // `inside` counts the updates between their locked step and the step that ends it, `most` keeps
  // the highest count seen.
  std::atomic<int> inside{0}, most{0};
  set_update_step_hook_for_tests([&](std::string_view step) {
    if (step == "locked") {
      const int now = ++inside;
      int seen = most.load();
      // Raises `most` without a lock. A failed exchange reloads `seen`, so the loop ends once this
      // thread's value is stored or another has stored one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Keeps the update inside for a moment, so that a second one let in by mistake would overlap
      // and be counted.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      // Any step other than locked is taken as leaving. This relies on one such step per update: a
      // further one would bring the count below zero and could hide an overlap.
      --inside;
    }
  });
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      p.write("t" + std::to_string(i) + ".py", "def t" + std::to_string(i) + "():\n    pass\n");
      if (update_project_index(p.root(), {"t" + std::to_string(i) + ".py"})) ++ok;
    });
  // Destroying the jthreads joins them. This has to come before the hook is cleared and the
  // results are read, as the threads still use both.
  threads.clear();
  set_update_step_hook_for_tests({});
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(most, 1);
  // The four files of write_graph and one from each of the eight threads: no update may overwrite
  // what another has added.
  EXPECT_EQ(p.files().size(), 12u);
  EXPECT_TRUE(testing::index_lock_is_free(p.root()));
}

}  // namespace
}  // namespace qyx::index
