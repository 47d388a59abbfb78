/*
 * Drives the shard writer on throwaway projects and compares what it leaves on disk with the
 * manifest it returns. Small hand-made documents go through a full write, and each layer's record
 * is then checked against the size and hash of the files it names. Larger documents exercise
 * layers cut into parts, where each partial update starts from the manifest of the write before
 * it. Whether a file was rewritten is read from its modification time, so files have to be aged
 * before the write under test. Other cases put folders, links or stale files in the writer's way,
 * or read the shards while a second process rewrites them.
 */
#include "index-core/shard_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/os_error.hpp"
#include "common/proc/process.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/tests/index_test_support.hpp"
#include "index-core/token_file.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;
using Names = std::set<std::string>;

// A layer name that does not suit a file name gets dashes for the unsuitable characters and a
// suffix of eight hex digits: "(root)" becomes "-root-" plus "-139331c8", "src/ui" becomes
// "src-ui" plus "-34ab3155". Plain names such as "core" carry no suffix.
constexpr const char* kRootShard = "-root--139331c8.json";
constexpr const char* kUiShard = "src-ui-34ab3155.json";

// content_hash is taken from the path, so editing another field of an entry leaves it unchanged.
// The update steps below rely on this: an entry with only a new "doc" must still cause its part to
// be rewritten.
json file_entry(const std::string& path, const std::string& layer, std::vector<std::string> symbols) {
  return json{{"path", path}, {"layer", layer}, {"symbols", symbols}, {"deps", json::array()},
              {"content_hash", core::fnv1a64_hex(path)}, {"mtime", 1700000000}, {"size", 10}};
}

// Three layers: "(root)", "core" and "src/ui".
json three_layers(const std::string& indexed_at = "2025-03-01T08:15:02.123+00:00") {
  // The entries have no deps, yet stats says 7 edges, so a 7 in the manifest can only have been
  // copied from the document. The symbol lists hold 1, 2, 1 and 0 names, 4 in total.
  json files{{"main.py", file_entry("main.py", "(root)", {"main"})},
             {"core/a.py", file_entry("core/a.py", "core", {"alpha", "beta"})},
             {"core/b.py", file_entry("core/b.py", "core", {"gamma"})},
             {"src/ui/view.ts", file_entry("src/ui/view.ts", "src/ui", {})}};
  return json{{"version", 1}, {"project", "/p"}, {"indexed_at", indexed_at}, {"files", files},
              {"stats", {{"edges", 7}, {"symbols", 4}, {"files", 4}}}};
}

fs::path shards_dir(const Project& p) { return qyx_dir(p.root()) / "aoci.shards"; }

// With the error code passed in, a folder that cannot be opened gives an empty set instead of an
// exception, and the comparison in the test then fails with readable output.
Names names_in(const fs::path& dir) {
  Names out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}


// The marker is not valid JSON and matches no expected prefix, so a missing file shows up as a
// failed check and not as a crash.
std::string bytes_of(const fs::path& p) { return core::read_file(p).value_or("<unreadable>"); }

// `names` and the symbol, link, edge and token files every layer record of the manifest names.
Names with_symbol_files(Names names, const json& manifest) {
  // Needs all four keys in each record, since a const lookup of a missing key is undefined. It
  // adds no part files; tests of layers cut into parts collect their names with add_shard_names
  // instead.
  for (const auto& record : manifest["layers"])
    for (const char* key : {"symbol_file", "link_file", "edge_file", "token_file"}) names.insert(record[key].get<std::string>());
  return names;
}

// A layer record's symbol, link, edge and token file keys, checked against the files they name.
json symbol_keys(const Project& p, const json& record) {
  // The file names and hashes are taken from the record itself once they have been checked against
  // the disk. Merged into an expected record through with_keys, they let a test compare the whole
  // record with one equality, so an unexpected extra key fails too.
  json keys = json::object();
  for (const auto& [file, hash, ext] : {std::tuple{"symbol_file", "symbol_hash", ".sym"}, std::tuple{"link_file", "link_hash", ".links"},
                                        std::tuple{"edge_file", "edge_hash", ".dep"}}) {
    const std::string name = record.value(file, "");
    EXPECT_TRUE(name.ends_with(ext)) << record.dump();
    EXPECT_EQ(record.value(hash, ""), core::fnv1a64_hex(bytes_of(shards_dir(p) / name))) << name;
    keys[file] = name;
    keys[hash] = record.value(hash, "");
  }
  const std::string tokens = record.value("token_file", "");
  EXPECT_TRUE(tokens.ends_with(".tok")) << record.dump();
  // Token files have their own hash function; a plain FNV-1a of the whole file, as used for the
  // other three kinds, is not what the record holds.
  EXPECT_EQ(record.value("token_hash", ""), token_file_hash(bytes_of(shards_dir(p) / tokens))) << tokens;
  keys["token_file"] = tokens;
  keys["token_hash"] = record.value("token_hash", "");
  return keys;
}

json with_keys(json record, const json& keys) {
  record.update(keys);
  return record;
}

// A failed write is reported here and gives back a null document, so the calling test carries on
// with its failure already recorded. The error text is evaluated only when the check fails.
json write_ok(const Project& p, const json& doc, const json& builder = json::object()) {
  auto r = write_index_shards(p.root(), doc, "build", builder);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : json();
}

// Sets a file's times to a fixed moment long ago, so any rewrite shows as a new time.
void age(const fs::path& p) {
  // Both access and modification time are set, and a link would get the times itself, not its
  // target. A failing ASSERT leaves only this helper, not the test that called it.
  const timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}
// A file that does not exist counts as not aged, so a false answer alone does not prove a rewrite;
// the tests also check counts or contents.
bool aged(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec == 1'000'000;
}

TEST(LayerShards, FirstWriteLaysOutOneCompactShardPerLayerAndTheManifest) {
  Project p;
  const json doc = three_layers();
  const json m = write_ok(p, doc, json{{"build_ms", 120}, {"mode", "build"}});
  const fs::path dir = shards_dir(p);
  EXPECT_EQ(names_in(dir), with_symbol_files(Names{"manifest.json", kRootShard, "core.json", kUiShard}, m));

  const std::string core = bytes_of(dir / "core.json");
  // The head is compared as text because the key order matters here: a sorted dump would put
  // "files" first and "version" last. The fixed order keeps the short fields ahead of the large
  // "files" object.
  EXPECT_TRUE(core.starts_with(R"({"version":2,"indexed_at":"2025-03-01T08:15:02.123+00:00","layer":"core","files":{)"))
      << core;
  // The text must stop at the closing braces, with no newline after them.
  EXPECT_TRUE(core.ends_with("}}")) << core;
  const auto shard = core::parse_json(core);
  ASSERT_TRUE(shard);
  EXPECT_EQ((*shard)["files"], json({{"core/a.py", doc["files"]["core/a.py"]}, {"core/b.py", doc["files"]["core/b.py"]}}));

  const std::string manifest_bytes = bytes_of(index_shards_manifest_path(p.root()));
  // The returned manifest and the one on disk must be the same, which lets the other tests check
  // the return value without reading the file again.
  EXPECT_EQ(core::parse_json(manifest_bytes).value_or(json()), m);
  EXPECT_EQ(m["version"], 1);
  EXPECT_EQ(m["index_version"], 2);
  EXPECT_EQ(m["complete"], true);
  EXPECT_EQ(m["mode"], "build");
  EXPECT_EQ(m["project"], "/p");
  EXPECT_EQ(m["indexed_at"], doc["indexed_at"]);
  // Each file's layer is its entry's: the manifest names none, so an update rewrites it whole
  // at the cost of its layers, not of its files.
  EXPECT_FALSE(m.contains("file_layers"));
  EXPECT_EQ(m["full_index_at"], doc["indexed_at"]);
  std::uint64_t total_bytes = 0;
  // Expected files and symbols per layer: "core" holds a.py with alpha and beta and b.py with
  // gamma, hence 2 and 3, while view.ts has no symbols, hence 0.
  for (const auto& [layer, shard_name, files, symbols] :
       std::vector<std::tuple<std::string, std::string, int, int>>{
           {"(root)", kRootShard, 1, 1}, {"core", "core.json", 2, 3}, {"src/ui", kUiShard, 1, 0}}) {
    SCOPED_TRACE(layer);
    const std::string bytes = bytes_of(dir / shard_name);
    EXPECT_EQ(m["layers"][layer], with_keys(json({{"bytes", bytes.size()}, {"files", files}, {"hash", core::fnv1a64_hex(bytes)},
                                                  {"indexed_at", doc["indexed_at"]}, {"shard", shard_name}, {"symbols", symbols}}),
                                            symbol_keys(p, m["layers"][layer])));
    total_bytes += bytes.size();
  }
  // shard_bytes sums the layer shards only, without the symbol, link, edge and token files.
  // shard_symbols is counted from the entries (1 + 3 + 0), while edges, files and symbols match
  // the document's own stats.
  EXPECT_EQ(m["stats"], json({{"edges", 7}, {"files", 4}, {"layers", 3}, {"shard_bytes", total_bytes},
                              {"shard_symbols", 4}, {"shards_reused", 0}, {"shards_written", 3}, {"symbols", 4}}));
  EXPECT_EQ(m["builder"]["mode"], "build");
  EXPECT_EQ(m["builder"]["build_ms"], 120);
  EXPECT_EQ(m["builder"]["total_ms"], 120 + m["builder"]["write_ms"].get<std::uint64_t>());
  // The number is the layer shards plus the manifest, here 3 + 1. It is not the count of source
  // files, which only happens to be 4 as well.
  EXPECT_EQ(p.python_reads_index(), "ok 4");

  // A second process reads the same manifest through its own cache.
  EXPECT_EQ(qyx::testing::command_output(std::string(qyx::testing::aoci_cli_bin()) + " read '" +
                                         index_shards_manifest_path(p.root()).string() + "'"),
            manifest_bytes);
}

// Object keys come out sorted but arrays keep their order, so symbols stays "z", "a". Only the tab
// and the control character are escaped; the slash and the Cyrillic letter are written as they
// are.
TEST(LayerShards, BytesAreCompactSortedAndEscapeOnlyWhatJsonNeeds) {
  Project p;
  json entry{{"path", "ж/a.py"}, {"layer", "ж"}, {"doc", "/ж\t\x01"}, {"content_hash", "00ff"},
             {"symbols", {"z", "a"}}, {"symbols_detail", {{{"name", "z"}, {"line", 1}, {"kind", "fn"}}}}};
  json doc{{"files", {{"ж/a.py", entry}}}};  // no indexed_at
  const json m = write_ok(p, doc);
  EXPECT_EQ(bytes_of(shards_dir(p) / "ж.json"),
            "{\"version\":2,\"indexed_at\":null,\"layer\":\"ж\",\"files\":{\"ж/a.py\":{\"content_hash\":\"00ff\","
            "\"doc\":\"/ж\\t\\u0001\",\"layer\":\"ж\",\"path\":\"ж/a.py\",\"symbols\":[\"z\",\"a\"],"
            "\"symbols_detail\":[{\"kind\":\"fn\",\"line\":1,\"name\":\"z\"}]}}}");
  const std::string manifest = bytes_of(index_shards_manifest_path(p.root()));
  // Parsing and writing again must give the same bytes, which holds only if the manifest is
  // already compact with sorted keys. That is also why it opens with "builder", and total_ms comes
  // first inside it as the given builder record was empty.
  EXPECT_EQ(core::json_compact(core::parse_json(manifest).value_or(json())), manifest);
  EXPECT_EQ(manifest.find('\n'), std::string::npos);
  EXPECT_TRUE(manifest.starts_with(R"({"builder":{"total_ms":)")) << manifest;
  EXPECT_EQ(m["indexed_at"], nullptr);
  EXPECT_EQ(m["project"], nullptr);
  EXPECT_EQ(m["stats"]["edges"], nullptr);
  EXPECT_EQ(p.python_reads_index(), "ok 2");
}

// The build time stands in the head of each shard, so a new indexed_at changes the bytes of all
// three even when no entry differs. With the same time the bytes are equal and the files stay
// untouched; the manifest is rewritten either way.
TEST(LayerShards, AnUnchangedDocumentReusesEveryShardAndANewBuildTimeRewritesThemAll) {
  Project p;
  write_ok(p, three_layers());
  const fs::path dir = shards_dir(p);
  for (const char* name : {kRootShard, "core.json", kUiShard, "manifest.json"}) age(dir / name);

  json m = write_ok(p, three_layers());
  EXPECT_EQ(m["stats"]["shards_written"], 0);
  EXPECT_EQ(m["stats"]["shards_reused"], 3);
  for (const char* name : {kRootShard, "core.json", kUiShard}) EXPECT_TRUE(aged(dir / name)) << name;
  EXPECT_FALSE(aged(dir / "manifest.json"));
  EXPECT_GT(m["stats"]["shard_bytes"], 0);  // reused shards still count

  m = write_ok(p, three_layers("2025-03-01T08:15:03+00:00"));
  EXPECT_EQ(m["stats"]["shards_written"], 3);
  EXPECT_EQ(m["stats"]["shards_reused"], 0);
  for (const char* name : {kRootShard, "core.json", kUiShard}) EXPECT_FALSE(aged(dir / name)) << name;
  EXPECT_EQ(p.python_reads_index(), "ok 4");
}

// Covers an entry with no layer, one whose layer is a number and one that is no object at all. All
// three still count as files, and a symbols value that is not an array counts as 0.
TEST(LayerShards, EntriesWithoutALayerStringLandInTheRootShard) {
  Project p;
  json doc{{"files", {{"x.py", {{"path", "x.py"}}}, {"y.py", {{"layer", 5}, {"symbols", "nope"}}}, {"z.py", 3}}}};
  const json m = write_ok(p, doc);
  EXPECT_EQ(names_in(shards_dir(p)), with_symbol_files(Names{"manifest.json", kRootShard}, m));
  EXPECT_EQ(m["layers"]["(root)"]["files"], 3);
  EXPECT_EQ(m["layers"]["(root)"]["symbols"], 0);
}

TEST(LayerShards, TheBuilderRecordGetsTheWriterTimes) {
  struct Case {
    const char* name;
    json builder;
    // Only a whole, non-negative build_ms is added: 120 gives total_ms = 120 + write_ms, while -5,
    // 1.5 and "120" give write_ms alone. The caller's own keys must come back unchanged in each
    // case.
    bool adds_build_ms;
  };
  const std::vector<Case> cases = {
      {"build_ms 120", {{"build_ms", 120}, {"files", 3}}, true},
      {"no build_ms", json::object(), false},
      {"negative", {{"build_ms", -5}}, false},
      {"a fraction", {{"build_ms", 1.5}}, false},
      {"a text", {{"build_ms", "120"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    const json b = write_ok(p, three_layers(), c.builder)["builder"];
    const auto write_ms = b["write_ms"].get<std::uint64_t>();
    EXPECT_EQ(b["total_ms"], (c.adds_build_ms ? 120 : 0) + write_ms);
    for (auto it = c.builder.begin(); it != c.builder.end(); ++it) EXPECT_EQ(b[it.key()], it.value()) << it.key();
  }
  // A builder that is not an object has no place for the times and is stored as given.
  for (const json& other : {json("text"), json(nullptr), json::array({1, 2})}) {
    Project p;
    EXPECT_EQ(write_ok(p, three_layers(), other)["builder"], other);
  }
}

// A missing "files", a "files" that is an array and a document that is itself an array are all
// treated as an empty index, not as an error. The first write puts shards and symbol files in
// place so there is something to remove.
TEST(LayerShards, ADocumentWithoutFilesRemovesEveryShardAndCountsNothing) {
  for (const json& doc : {json{{"indexed_at", "t"}}, json{{"files", json::array()}}, json::array({1})}) {
    SCOPED_TRACE(doc.dump());
    Project p;
    write_ok(p, three_layers());
    const json m = write_ok(p, doc);
    EXPECT_EQ(names_in(shards_dir(p)), (Names{"manifest.json"}));
    EXPECT_EQ(m["layers"], json::object());
    for (const char* k : {"files", "layers", "shard_bytes", "shard_symbols", "shards_reused", "shards_written"})
      EXPECT_EQ(m["stats"][k], 0) << k;
  }
}

TEST(LayerShards, EachCallDropsTheRootsManifestFromTheCache) {
  Project p;
  write_ok(p, three_layers());
  // Starts the count from zero, so the single entry afterwards is the manifest just loaded. The
  // next write has to drop it without loading the new one, hence 0 entries, and the load after
  // that reads the new build time from disk.
  testing::reset_json_file_cache();
  ASSERT_TRUE(load_shards_manifest(p.root())->is_object());
  EXPECT_EQ(cache_stats_json()["entries"], 1);
  write_ok(p, three_layers("2025-03-02T00:00:00+00:00"));
  EXPECT_EQ(cache_stats_json()["entries"], 0);
  EXPECT_EQ((*load_shards_manifest(p.root()))["indexed_at"], "2025-03-02T00:00:00+00:00");
}

TEST(LayerShards, CleanUpRemovesStaleShardsAndTemporariesButNoLinkOrFolder) {
  Project p;
  write_ok(p, three_layers());
  const fs::path dir = shards_dir(p);
  p.write("outside/target.json", "{}");
  p.write("outside/target.tmp", "x");
  // Clean-up goes by extension: old.json and x.1234.tmp must go, while notes.txt stays because it
  // is neither kind.
  for (const char* name : {"notes.txt", "old.json", "x.1234.tmp"}) qyx::testing::write_text(dir / name, "x");
  fs::create_symlink(p / "outside/target.json", dir / "link.json");
  fs::create_symlink(p / "outside/target.tmp", dir / "link.tmp");
  fs::create_directory(dir / "folder.json");
  fs::create_directory(dir / "folder.tmp");

  json doc = three_layers();
  // With its only file gone the "src/ui" layer disappears, so its shard becomes stale along with
  // the planted files.
  doc["files"].erase("src/ui/view.ts");
  write_ok(p, doc);
  EXPECT_EQ(names_in(dir), with_symbol_files(Names{"manifest.json", kRootShard, "core.json", "notes.txt", "link.json",
                                                    "link.tmp", "folder.json", "folder.tmp"},
                                              p.manifest()));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(bytes_of(p / "outside/target.json"), "{}");
  EXPECT_EQ(bytes_of(p / "outside/target.tmp"), "x");
}

// Each block obstructs a different place on the writer's path. Together they fix the order of
// work: folder check, layer shards in name order, manifest, and clean-up only after success.
TEST(LayerShards, WriterFailuresAnswerTheirTextAndLeaveTheRestAlone) {
  const std::string is_a_folder = std::strerror(EISDIR);
  {
    SCOPED_TRACE("aoci.shards is a regular file");
    Project p;
    p.write(".qyx/aoci.shards", "mine");
    auto r = write_index_shards(p.root(), three_layers(), "build", json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), testing::not_a_folder_error(p / ".qyx/aoci.shards"));
    EXPECT_EQ(bytes_of(p / ".qyx/aoci.shards"), "mine");
  }
  {
    SCOPED_TRACE("a folder in a shard's place");
    Project p;
    write_ok(p, three_layers());
    const fs::path dir = shards_dir(p);
    const std::string old_ui = bytes_of(dir / kUiShard), old_manifest = bytes_of(dir / "manifest.json");
    const std::string old_root = bytes_of(dir / kRootShard);
    // An empty folder named core.json makes the second of the three layers fail. "(root)" sorts
    // before "core" and is already new by then; "src/ui" sorts after it and is never reached, and
    // the manifest still describes the previous pass.
    fs::remove(dir / "core.json");
    fs::create_directory(dir / "core.json");
    qyx::testing::write_text(dir / "old.json", "x");
    auto r = write_index_shards(p.root(), three_layers("2025-04-01T00:00:00+00:00"), "build", json::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("shard " + (dir / "core.json").string() + ": ")) << r.error();
    EXPECT_NE(r.error().find(is_a_folder), std::string::npos) << r.error();
    EXPECT_NE(bytes_of(dir / kRootShard), old_root);  // the layer before it is written
    EXPECT_EQ(bytes_of(dir / kUiShard), old_ui);
    EXPECT_EQ(bytes_of(dir / "manifest.json"), old_manifest);
    EXPECT_TRUE(fs::exists(dir / "old.json"));  // no clean-up
  }
  {
    SCOPED_TRACE("the manifest blocked");
    Project p;
    // The layer shards are in place although the call fails, which shows that the manifest is
    // written after them.
    fs::create_directories(shards_dir(p) / "manifest.json");
    auto r = write_index_shards(p.root(), three_layers(), "build", json::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("manifest: ")) << r.error();
    EXPECT_NE(r.error().find(is_a_folder), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_regular_file(shards_dir(p) / "core.json"));
  }
  // Neither folder may be a symbolic link, even to a real folder: the writer refuses with "is not
  // a folder" in Russian, and nothing is created behind the link.
  for (const std::string link : {".qyx", ".qyx/aoci.shards"}) {
    SCOPED_TRACE(link + " a link to a folder");
    Project p;
    p.write("elsewhere/keep.json", "{\"keep\":1}");
    fs::create_directories((p / link).parent_path());
    fs::create_directory_symlink(p / "elsewhere", p / link);
    auto r = write_index_shards(p.root(), three_layers(), "build", json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "AOCI: " + fs::path(link).filename().string() + " не является папкой");
    EXPECT_EQ(names_in(p / "elsewhere"), (Names{"keep.json"}));
    EXPECT_EQ(bytes_of(p / "elsewhere/keep.json"), "{\"keep\":1}");
  }
}

// Many layers with many entries, so each pass of the other process takes a while.
json big_doc(const std::string& indexed_at, int version) {
  // The version changes both the symbols and the length of each doc, 100 bytes against 137, so the
  // two documents give shards of different sizes. A file holding a mix of both would then hardly
  // parse as JSON.
  json files = json::object();
  for (int l = 0; l < 6; ++l)
    for (int i = 0; i < 300; ++i) {
      const std::string path = "l" + std::to_string(l) + "/f" + std::to_string(i) + ".py";
      json e = file_entry(path, "l" + std::to_string(l), {"s" + std::to_string(i + version)});
      e["doc"] = std::string(static_cast<std::size_t>(100 + version * 37), 'd');
      files[path] = std::move(e);
    }
  return json{{"indexed_at", indexed_at}, {"files", std::move(files)}};
}

// A layer "big" of `n` entries big/f000.py… of about 2 kB each (far past one part's bound) and a
// layer "small" of one entry.
json big_layer(int n, const std::string& indexed_at = "T1") {
  json files = json::object();
  for (int i = 0; i < n; ++i) {
    char name[32];
    // The zero padding makes path order equal number order for up to 1000 entries, so f100.py and
    // its neighbours share a predictable range.
    std::snprintf(name, sizeof name, "big/f%03d.py", i);
    json e = file_entry(name, "big", {"f" + std::to_string(i)});
    e["doc"] = std::string(2000, static_cast<char>('a' + i % 26));
    files[name] = std::move(e);
  }
  files["small/a.py"] = file_entry("small/a.py", "small", {"a"});
  return json{{"version", 1}, {"project", "/p"}, {"indexed_at", indexed_at}, {"files", files},
              {"stats", {{"edges", 0}, {"symbols", n + 1}, {"files", n + 1}}}};
}

// The manifest's parts of a layer, checked against the folder: each a file whose head names
// its layer, number and pass, holding exactly the members of `doc` in its path range, the
// ranges in ascending order, together every member; no other file in the folder.
void expect_parts_hold_the_layer(const Project& p, const json& m, const json& doc, const std::string& layer) {
  const json& record = m["layers"][layer];
  ASSERT_TRUE(record["parts"].is_array()) << record.dump();
  json seen = json::object();
  // The empty start value lets the first part pass the strict comparison below. As each part must
  // begin after the previous one ended, no path can sit in two parts, which merging them into one
  // object would otherwise hide.
  std::string last;
  std::uint64_t bytes = 0;
  for (const auto& part : record["parts"]) {
    SCOPED_TRACE(part.dump());
    const std::string text = bytes_of(shards_dir(p) / part["shard"].get<std::string>());
    EXPECT_EQ(part["bytes"], text.size());
    EXPECT_EQ(part["hash"], core::fnv1a64_hex(text));
    EXPECT_TRUE(text.starts_with("{\"version\":2,\"indexed_at\":" + part["indexed_at"].dump() + ",\"layer\":\"" + layer +
                                 "\",\"part\":" + part["part"].dump() + ",\"files\":{"))
        << text.substr(0, 120);
    const json shard = core::parse_json(text).value_or(json());
    EXPECT_GT(part["first"].get<std::string>(), last);
    EXPECT_EQ(shard["files"].begin().key(), part["first"]);
    EXPECT_EQ(std::prev(shard["files"].end()).key(), part["last"]);
    last = part["last"].get<std::string>();
    for (const auto& [path, entry] : shard["files"].items()) seen[path] = entry;
    bytes += text.size();
  }
  json expected = json::object();
  for (const auto& [path, entry] : doc["files"].items())
    if (entry["layer"] == layer) expected[path] = entry;
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(record["bytes"], bytes);
  EXPECT_EQ(record["files"], expected.size());
  Names named{"manifest.json"};
  // The expected set is built from the manifest alone, so a part file left over from an earlier
  // pass fails the comparison.
  add_shard_names(m["layers"], named);
  EXPECT_EQ(names_in(shards_dir(p)), named);
}

TEST(LayerShardParts, ALargeLayerIsCutIntoBoundedPartsAndASmallOneStaysOneFile) {
  Project p;
  const json doc = big_layer(300);
  const json m = write_ok(p, doc);
  expect_parts_hold_the_layer(p, m, doc, "big");
  const json& parts = m["layers"]["big"]["parts"];
  EXPECT_GE(parts.size(), 8u);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    EXPECT_EQ(parts[k]["part"], k);
    EXPECT_EQ(parts[k]["indexed_at"], "T1");
    // Even the last part must reach half the bound, so a short remainder may not stand alone. The
    // upper limit leaves 2500 bytes for one more entry of about 2 kB, as a cut can fall only
    // between entries.
    EXPECT_GE(parts[k]["bytes"].get<std::size_t>(), kShardPartBytes / 2);
    EXPECT_LT(parts[k]["bytes"].get<std::size_t>(), kShardPartBytes * 3 / 2 + 2500);
  }
  EXPECT_EQ(m["layers"]["small"], with_keys(json({{"bytes", bytes_of(shards_dir(p) / "small.json").size()}, {"files", 1},
                                                  {"hash", core::fnv1a64_hex(bytes_of(shards_dir(p) / "small.json"))},
                                                  {"indexed_at", "T1"}, {"shard", "small.json"}, {"symbols", 1}}),
                                            symbol_keys(p, m["layers"]["small"])));
  EXPECT_EQ(m["stats"]["shards_written"], parts.size() + 1);
  // The manifest stays small: a record per part, none per file.
  EXPECT_LT(bytes_of(index_shards_manifest_path(p.root())).size(), 200 * parts.size() + 1000);
  EXPECT_EQ(p.python_reads_index(), "ok " + std::to_string(parts.size() + 2));
}

// An update of the layer: the part records of `before` against those of `after`, the ones the
// update left (the same record, the file untouched since `age`) and the ones it wrote.
struct PartChanges {
  std::size_t kept = 0;
  std::vector<json> written;
};
PartChanges part_changes(const Project& p, const json& before, const json& after) {
  PartChanges out;
  for (const auto& part : after["layers"]["big"]["parts"]) {
    const bool old = std::find(before["layers"]["big"]["parts"].begin(), before["layers"]["big"]["parts"].end(), part) !=
                     before["layers"]["big"]["parts"].end();
    // Checks both directions: an unchanged record must belong to an untouched file, and a changed
    // record to a rewritten one. This holds only if the files were aged just before the update.
    EXPECT_EQ(aged(shards_dir(p) / part["shard"].get<std::string>()), old) << part.dump();
    if (old)
      ++out.kept;
    else
      out.written.push_back(part);
  }
  return out;
}

TEST(LayerShardParts, AnUpdateRewritesOnlyThePartsWhoseMembersChangedAndKeepsTheCutPoints) {
  Project p;
  json doc = big_layer(300);
  json m = write_ok(p, doc);
  const std::size_t count = m["layers"]["big"]["parts"].size();
  ASSERT_GE(count, 8u);
  struct Step {
    const char* what;
    std::function<void(json& files)> edit;
    std::size_t written;  // parts written
    int more;             // parts after less parts before
  };
  // The steps build on one another, each editing the document and manifest the previous one left.
  // "f150a.py" sorts between f150.py and f151.py, so it falls inside the layer's existing paths
  // and needs no new part.
  const std::vector<Step> steps{
      {"one entry changed", [](json& f) { f["big/f150.py"]["doc"] = "changed"; }, 1, 0},
      {"one entry added in a range", [](json& f) { f["big/f150a.py"] = file_entry("big/f150a.py", "big", {"x"}); }, 1, 0},
      {"one entry removed", [](json& f) { f.erase("big/f151.py"); }, 1, 0},
      // Cut again: the entries before it in its part close a part with it, the rest another.
      {"one grown past twice the bound", [](json& f) { f["big/f100.py"]["doc"] = std::string(300'000, 'z'); }, 2, 1},
      {"every entry of a part removed",
       [&m](json& f) {
         // m is captured by reference, so the range comes from the manifest as it stands when this
         // step runs. Both ends are inclusive; with all its members gone the part is dropped and
         // no other part is written.
         const json* part = shard_part_holding(m["layers"]["big"], "big/f200.py");
         ASSERT_TRUE(part);
         for (auto it = f.begin(); it != f.end();)
           it = it.key() >= (*part)["first"] && it.key() <= (*part)["last"] ? f.erase(it) : std::next(it);
       },
       0, -1},
  };
  int pass = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    for (const auto& e : fs::directory_iterator(shards_dir(p))) age(e.path());
    step.edit(doc["files"]);
    doc["indexed_at"] = "T" + std::to_string(++pass);
    auto next = write_touched_index_shards(p.root(), doc, {"big"}, m, json::object());
    ASSERT_TRUE(next) << next.error();
    expect_parts_hold_the_layer(p, *next, doc, "big");
    const PartChanges changes = part_changes(p, m, *next);
    EXPECT_EQ(changes.written.size(), step.written);
    // Only rewritten parts take the new build time. Parts of one layer can therefore carry
    // different times, and a reader must not expect them to agree.
    for (const auto& part : changes.written) EXPECT_EQ(part["indexed_at"], doc["indexed_at"]) << part.dump();
    const std::size_t parts = (*next)["layers"]["big"]["parts"].size();
    EXPECT_EQ(static_cast<int>(parts) - static_cast<int>(m["layers"]["big"]["parts"].size()), step.more);
    EXPECT_EQ((*next)["layers"]["small"], m["layers"]["small"]);
    EXPECT_TRUE(aged(shards_dir(p) / "small.json"));
    EXPECT_EQ((*next)["stats"]["shards_written"], step.written);
    m = std::move(*next);
  }
  // The parts of the first pass that no step touched are still its files.
  std::size_t first_pass = 0;
  for (const auto& part : m["layers"]["big"]["parts"]) first_pass += part["indexed_at"] == "T1";
  // Each of the five steps replaces or drops at most one old part: the split writes two in place
  // of one, and the removal writes none. So at least count - 5 parts still date from "T1".
  EXPECT_GE(first_pass, count - 5);
}

// Goes from parts to one file and back. Three entries of about 2 kB remain after the loop, so the
// layer returns to big.json, its record loses "parts" and the old part files are removed. The
// second update then has to cut a layer whose previous record has no parts.
TEST(LayerShardParts, ALayerThatShrinksBackIsOneFileAgainAndOneThatGrowsIsCut) {
  Project p;
  json doc = big_layer(300);
  json m = write_ok(p, doc);
  json small = doc;
  for (int i = 3; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "big/f%03d.py", i);
    small["files"].erase(name);
  }
  small["indexed_at"] = "T2";
  auto shrunk = write_touched_index_shards(p.root(), small, {"big"}, m, json::object());
  ASSERT_TRUE(shrunk) << shrunk.error();
  EXPECT_EQ((*shrunk)["layers"]["big"]["shard"], "big.json");
  EXPECT_FALSE((*shrunk)["layers"]["big"].contains("parts"));
  EXPECT_EQ(names_in(shards_dir(p)), with_symbol_files(Names{"manifest.json", "big.json", "small.json"}, *shrunk));
  doc["indexed_at"] = "T3";
  auto grown = write_touched_index_shards(p.root(), doc, {"big"}, *shrunk, json::object());
  ASSERT_TRUE(grown) << grown.error();
  expect_parts_hold_the_layer(p, *grown, doc, "big");
}

TEST(LayerShards, ReadersInAnotherProcessSeeWholeOldOrNewFiles) {
  Project p;
  const json a = big_doc("A", 0), b = big_doc("B", 1);
  qyx::testing::write_text(p / "a.json", a.dump());
  qyx::testing::write_text(p / "b.json", b.dump());
  // All files must exist before the other process starts, as the loop below treats a missing file
  // as a failure from its first read.
  write_ok(p, a);
  const fs::path dir = shards_dir(p);
  std::vector<fs::path> files{dir / "manifest.json"};
  for (int l = 0; l < 6; ++l) files.push_back(dir / ("l" + std::to_string(l) + ".json"));

  proc::SpawnOptions opts;
  opts.argv = {qyx::testing::aoci_cli_bin(), "write-shards", p.root().string(), (p / "a.json").string(),
               (p / "b.json").string(), "--rounds", "10"};
  auto child = proc::Child::spawn(opts);
  ASSERT_TRUE(child) << child.error();
  std::size_t reads = 0, changes = 0;
  std::string last_seen;
  bool running = true;
  while (running) {
    running = (*child)->running();  // one more round of reads after it ended
    // Each file is judged by itself: it must be complete and carry build time A or B. Files read
    // in the same round may come from different passes, and the test allows that.
    for (const auto& f : files) {
      auto text = core::read_file(f);
      ASSERT_TRUE(text) << f << " missing";
      auto v = core::parse_json(*text);
      ASSERT_TRUE(v) << f << " partial: " << v.error().text;
      const std::string at = (*v)["indexed_at"].get<std::string>();
      ASSERT_TRUE(at == "A" || at == "B") << f;
      // Follows one layer shard to see how often the writer was caught between passes. The first
      // sighting counts as a change too, since last_seen starts empty.
      if (f == files[1] && at != last_seen) ++changes, last_seen = at;
      ASSERT_TRUE(load_json_file_cached(f)->is_object()) << f;
      ++reads;
    }
  }
  ASSERT_EQ((*child)->wait_for(std::chrono::seconds(30)), 0) << (*child)->err();
  // One round reads 7 files, so more than 7 means at least one round began while the writer was
  // still running. The number of changes seen depends on timing and is recorded, not checked.
  EXPECT_GT(reads, files.size());
  EXPECT_EQ(core::parse_json(bytes_of(files[0])).value_or(json())["indexed_at"], "B");
  RecordProperty("reads", static_cast<int>(reads));
  RecordProperty("changes_seen", static_cast<int>(changes));
}

}  // namespace
}  // namespace qyx::index
