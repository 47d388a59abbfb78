// The upkeep side of the code index on real files: the chunk store's health, chunk reading,
// shard verification, repair and the status report. Index files are laid out directly (or
// built, then damaged) in temporary projects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_write.hpp"
#include "index-core/chunk_reading.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_health.hpp"
#include "index-core/index_status.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/shard_repair.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/tests/index_test_support.hpp"
#include "index-core/update_index.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

// Both folder helpers only compose paths, so a test can name a file in a folder that does not
// exist yet, or step out of it with "../" names.
fs::path layer_dir(const Project& p) { return qyx_dir(p.root()) / "aoci.shards"; }
fs::path chunk_dir(const Project& p) { return qyx_dir(p.root()) / "chunks.shards"; }

// ASSERT_TRUE returns from this helper only: a failed write marks the test as failed, but the
// calling test runs on. Functions that use ASSERT_* must return void.
void put(const fs::path& file, const std::string& bytes) { ASSERT_TRUE(core::write_atomic(file, bytes, 0644)); }
// A std::string goes to the overload above as raw bytes, so broken JSON can be written too. A bare
// string literal would convert equally well to both parameter types and make the call ambiguous,
// hence the explicit std::string(...) at the call sites.
void put(const fs::path& file, const json& value) { put(file, core::json_compact(value)); }

// Each entry carries exactly one dependency, so the three entries made here account for the 3
// edges in the stats of full_index.
json file_entry(const std::string& layer, std::vector<std::string> symbols) {
  return json{{"layer", layer}, {"symbols", symbols}, {"deps", json::array({"x"})}, {"symbols_detail", json::array()}};
}

// A full index of three layers: "(root)" (no text layer), "core" and "ui".
json full_index() {
  // The symbols add up to 4: main, alpha, beta and gamma. Layer "core" has two files and three
  // symbols, which the status test compares exactly; "ui" has a file without symbols.
  json files{{"main.py", json{{"symbols", json::array({"main"})}}},
             {"core/a.py", file_entry("core", {"alpha", "beta"})},
             {"core/b.py", file_entry("core", {"gamma"})},
             {"ui/view.ts", file_entry("ui", {})}};
  return json{{"version", 1}, {"project", "/p"}, {"indexed_at", "2025-03-01T08:15:02+00:00"}, {"files", files},
              {"stats", {{"edges", 3}, {"symbols", 4}, {"files", 4}}}};
}

// Chunks of src/a.rs (5 chunks), src/b.rs (1) and docs/c.md (1): layers "src" and "docs".
json chunk_map() {
  json a = json::array();
  for (int i = 1; i <= 5; ++i) a.push_back({{"line", i * 40 - 39}, {"text", "a" + std::to_string(i)}});
  return json{{"src/a.rs", {{"chunks", a}}},
              {"src/b.rs", {{"chunks", json::array({{{"line", 1}, {"text", "b1"}}})}}},
              {"docs/c.md", {{"chunks", json::array({{{"line", 1}, {"text", "c1"}}})}}}};
}

// Reduces a reply to its chunk texts in reply order. The reply must have a "chunks" array whose
// items all have a string "text", since a const json cannot add a missing key.
std::vector<std::string> texts(const json& reply) {
  std::vector<std::string> out;
  for (const auto& c : reply["chunks"]) out.push_back(c["text"].get<std::string>());
  return out;
}

// A missing manifest reads as null and one that does not parse as a discarded value; read_json
// throws in neither case.
json shard_manifest(const Project& p) { return Project::read_json(layer_dir(p) / "manifest.json"); }
json chunk_manifest(const Project& p) { return Project::read_json(chunk_dir(p) / "manifest.json"); }

// A small project of two layers, built.
void build_small(Project& p) {
  p.write("core/a.py", "def alpha():\n    pass\n");
  p.write("ui/b.ts", "export function view() {}\n");
  p.write("main.py", "import core.a\n");
  // The build runs in this process and takes no options. A failure ends only this helper, with the
  // error text in the test output.
  auto r = build_index(p.root());
  ASSERT_TRUE(r) << r.error();
}

// For a layer kept in a single shard file. The test with the large top layer reads the names from
// the layer's "parts" array instead.
std::string only_shard_of(const json& manifest, const std::string& layer) {
  return manifest["layers"][layer]["shard"].get<std::string>();
}

// ---- health

TEST(IndexHealth, LegacyFormsWithoutAUsableChunkManifest) {
  Project p;
  // A project with no index at all is healthy: "ok" is true and only "source" tells that nothing
  // is there.
  EXPECT_EQ(check_index_health(p.root()), json::parse(R"({"layers":0,"legacy_bytes":0,"ok":true,"source":"absent"})"));
  put(chunks_json_path(p.root()), std::string("{\"files\":{}}"));
  // The version has to be the integer 1. The number 1.0 and the string "1" are refused like 2 and
  // -1, and the report then describes chunks.json, whose text above is 12 bytes long.
  for (const char* version : {"2", "1.0", "\"1\"", "-1"}) {
    put(chunk_dir(p) / "manifest.json", std::string("{\"version\":") + version + ",\"layers\":{}}");
    EXPECT_EQ(check_index_health(p.root()),
              json::parse(R"({"layers":0,"legacy_bytes":12,"ok":true,"source":"chunks.json"})"))
        << version;
  }
}

TEST(IndexHealth, ShardedReportStatsEveryShard) {
  Project p;
  // A manifest with no layers is still usable: the source is the shards, with zero counts.
  // "complete" is null in the report because this manifest does not say.
  put(chunk_dir(p) / "manifest.json", json{{"version", 1}, {"layers", json::object()}});
  json r = check_index_health(p.root());
  EXPECT_EQ(r["source"], "chunks.shards");
  EXPECT_EQ(r["layers"], 0);
  EXPECT_EQ(r["layer_names"], json::array());
  EXPECT_EQ(r["health"], json::parse(R"({"check":"stat","missing":[],"ok":0,"size_mismatch":[]})"));
  EXPECT_EQ(r["complete"], nullptr);
  EXPECT_LT(r["age_secs"].get<std::uint64_t>(), 600u);

  put(chunk_dir(p) / "empty.json", std::string());
  put(chunk_dir(p) / "full.json", std::string("12345"));
  put(qyx_dir(p.root()) / "outside.json", std::string("123"));
  // One layer for each outcome: "a" an empty file with no size recorded, "b" a filled file with no
  // size recorded, "c" a file of the recorded size, "d" a file that is gone, "e" a name outside
  // the folder.
  put(chunk_dir(p) / "manifest.json",
      json{{"version", 1},
           {"complete", true},
           {"indexed_at", "2025-01-01T00:00:00+00:00"},
           {"stats", {{"files", 3}, {"chunks", 9}}},
           {"layers",
            {{"a", {{"shard", "empty.json"}}},
             {"b", {{"shard", "full.json"}}},
             {"c", {{"shard", "full.json"}, {"bytes", 5}}},
             {"d", {{"shard", "gone.json"}, {"bytes", 5}}},
             {"e", {{"shard", "../outside.json"}, {"bytes", 3}}}}}});
  r = check_index_health(p.root());
  // The two good layers are "a" and "c". A layer with no recorded size passes only when its file
  // is empty, so "b" is a mismatch with a null expected size. The contents play no part: "12345"
  // is no chunk shard, yet "c" passes.
  EXPECT_EQ(r["health"]["ok"], 2);
  EXPECT_EQ(r["health"]["size_mismatch"], json::parse(R"([{"actual":5,"expected":null,"layer":"b"}])"));
  // A shard name that leads out of the folder is never looked at.
  EXPECT_EQ(r["health"]["missing"],
            json::parse(R"([{"layer":"d","shard":"gone.json"},{"layer":"e","shard":"../outside.json"}])"));
  EXPECT_EQ(r["layer_names"], json::parse(R"(["a","b","c","d","e"])"));
  // The totals are copied from the manifest's stats; the shard files here hold neither 3 files nor
  // 9 chunks.
  EXPECT_EQ(r["files"], 3);
  EXPECT_EQ(r["chunks"], 9);
  EXPECT_EQ(r["complete"], true);
  EXPECT_EQ(r["path"], chunk_shards_manifest_path(p.root()).string());

  // A modification time in the future has no meaningful age, so the report gives 999999 instead of
  // a negative or wrapped number.
  fs::last_write_time(chunk_dir(p) / "manifest.json", fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(check_index_health(p.root())["age_secs"], 999999);
}

TEST(IndexHealth, AgesAndTheShardListing) {
  Project p;
  // The same 999999 stands for a missing file, so callers that compare ages see it as very old
  // rather than fresh.
  EXPECT_EQ(aoci_json_age_secs(p.root()), 999999u);
  put(aoci_json_path(p.root()), std::string("{}"));
  const auto now = std::chrono::system_clock::now();
  // The time is passed in, so the test moves the clock by 100 seconds without waiting.
  EXPECT_LE(aoci_json_age_secs(p.root(), now + std::chrono::seconds(100)) - aoci_json_age_secs(p.root(), now), 101u);
  EXPECT_GE(aoci_json_age_secs(p.root(), now + std::chrono::seconds(100)), 100u);
  EXPECT_EQ(aoci_json_age_secs(p.root(), now - std::chrono::hours(1)), 999999u);

  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_layer_shard_files(p.root()).empty());
  for (const char* name : {"manifest.json", "Ab.json", "ab.json", "x.tmp", ".ab.json.tmp-1-0"})
    put(layer_dir(p) / name, std::string("{}"));
  // The names come back in byte order, capitals before small letters. The manifest, the .tmp file
  // and the hidden temporary are left out, since none of them is a layer shard.
  EXPECT_EQ(list_layer_shard_files(p.root()), (std::vector<std::string>{"Ab.json", "ab.json"}));
}

// ---- chunk reading

TEST(ChunkReading, IncompleteStoreIsPartialForEveryAllChunksRoad) {
  Project p;
  ASSERT_TRUE(write_chunk_shards(p.root(), chunk_map(), "t1", true));
  // The shards were written as complete and chunks.json, after them, as incomplete. That is enough
  // to make the whole store partial: the replies below have no chunks at all rather than some of
  // them.
  ASSERT_TRUE(write_chunks_json(p.root(), chunk_map(), "t1", false));
  const json partial = json::parse(R"({"chunks":[],"count":0,"ok":false,"state":"partial"})");
  EXPECT_EQ(read_chunk_shards(p.root(), 10), partial);
  // Blank names and "./" come down to no file name, and a request without names means all chunks.
  // The blank layer name below takes the same road.
  EXPECT_EQ(read_chunks_for_files(p.root(), {" ", "./"}, 10), partial);
  EXPECT_EQ(read_chunks_for_layer(p.root(), "  ", 10), partial);
}

TEST(ChunkReading, ByFilesFromTheShards) {
  Project p;
  ASSERT_TRUE(write_chunk_shards(p.root(), chunk_map(), "t1", true));
  // The three spellings become one path: spaces are trimmed, a leading "./" is dropped and
  // backslashes turn into slashes. So "requested" is 1 and the five chunks are not returned three
  // times.
  json r = read_chunks_for_files(p.root(), {" ./src/a.rs ", "src\\a.rs", "src/a.rs"}, 500);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["requested"], 1);
  EXPECT_EQ(r["count"], 5);
  // Only the shard of layer "src" is opened for a file of that layer; "docs" stays unread.
  EXPECT_EQ(r["layers"], 1);
  EXPECT_EQ(r["shards_read"], 1);
  EXPECT_EQ(r["source"], "chunks.shards");
  EXPECT_EQ(r["signature"], "t1");
  EXPECT_EQ(r["chunks"][0], json::parse(R"({"file":"src/a.rs","line":1,"text":"a1"})"));

  // The limit counts chunks, not files, and keeps the first ones in stored order.
  EXPECT_EQ(texts(read_chunks_for_files(p.root(), {"src/a.rs"}, 3)), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(read_chunks_for_files(p.root(), {"   ", ""}, 4), read_chunk_shards(p.root(), 4));
  EXPECT_EQ(read_chunk_shards(p.root(), 4)["count"], 4);
  // A file the store does not know is no error: the reply is ok with a count of 0.
  r = read_chunks_for_files(p.root(), {"nowhere.rs"}, 10);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["count"], 0);
  // A limit of 0 still yields one chunk, so the smallest effective limit is 1. Of the two known
  // files only docs/c.md fits.
  EXPECT_EQ(texts(read_chunks_for_files(p.root(), {"docs/c.md", "src/b.rs", "nowhere.rs"}, 0)),
            std::vector<std::string>{"c1"});
}

TEST(ChunkReading, DeletedCorruptAndForeignShards) {
  Project p;
  auto m = write_chunk_shards(p.root(), chunk_map(), "t1", true);
  ASSERT_TRUE(m);
  const fs::path src = chunk_dir(p) / only_shard_of(*m, "src");
  fs::remove(src);
  // The same missing shard is reported in three ways: a read by layer says "absent", a read by
  // files says "corrupt_shard", and a read of all chunks skips it.
  EXPECT_EQ(read_chunks_for_layer(p.root(), "src", 10),
            json::parse(R"({"chunks":[],"layer":"src","ok":false,"state":"absent"})"));
  // One unreadable shard fails the whole request by files. The chunk of docs/c.md is not returned,
  // although its own shard is fine, so a caller never takes part of an answer for the full one.
  EXPECT_EQ(read_chunks_for_files(p.root(), {"docs/c.md", "src/a.rs"}, 10),
            json::parse(R"({"chunks":[],"layer":"src","ok":false,"state":"corrupt_shard"})"));
  json all = read_chunk_shards(p.root(), 10);
  // The count includes the shard that is gone: two layers were gone through, but only the chunk of
  // "docs" came out.
  EXPECT_EQ(all["shards_read"], 2);
  EXPECT_EQ(texts(all), std::vector<std::string>{"c1"});

  // A shard that is there but does not parse is "corrupt_shard" in a read by layer too, unlike the
  // missing file above. The layer name is trimmed before the lookup.
  put(src, std::string("{not json"));
  EXPECT_EQ(read_chunks_for_layer(p.root(), " src ", 10)["hint"], "repair_shards или полный rebuild");
  EXPECT_EQ(read_chunks_for_layer(p.root(), "src", 10)["state"], "corrupt_shard");

  // A read by layer depends on that layer's shard alone, so the broken "src" does not disturb
  // "docs".
  json docs = read_chunks_for_layer(p.root(), "docs", 10);
  EXPECT_EQ(docs["ok"], true);
  EXPECT_EQ(docs["shards_read"], 1);
  EXPECT_EQ(docs["complete"], true);
  EXPECT_EQ(docs["files"], 1);
  EXPECT_EQ(texts(docs), std::vector<std::string>{"c1"});

  // A manifest naming a file outside the folder: it is never opened.
  put(qyx_dir(p.root()) / "x.json", json{{"files", {{"src/a.rs", {{"chunks", json::array({{{"text", "outside"}}})}}}}}});
  // A copy is edited so that the shard name of "src" is the only thing that differs from a
  // manifest the writer made.
  json mm = *m;
  mm["layers"]["src"]["shard"] = "../x.json";
  put(chunk_dir(p) / "manifest.json", mm);
  // All three ways of reading must refuse the name. The file is called x.json, so the word
  // searched for can only come from its chunk text and not from a shard name repeated in the
  // reply.
  for (const json& r : {read_chunks_for_layer(p.root(), "src", 10), read_chunks_for_files(p.root(), {"src/a.rs"}, 10),
                        read_chunk_shards(p.root(), 10)})
    EXPECT_EQ(r.dump().find("outside"), std::string::npos) << r.dump();
}

TEST(ChunkReading, FallbackToChunksJsonForALayerWithoutShards) {
  Project p;
  // Only chunks.json is written, so each answer below is cut out of the one full file: the layer
  // of a chunk is worked out from its path and the limit holds as it does with shards.
  ASSERT_TRUE(write_chunks_json(p.root(), chunk_map(), "t2", true));
  json r = read_chunks_for_layer(p.root(), "src", 2);
  EXPECT_EQ(r["fallback"], true);
  EXPECT_EQ(r["layer"], "src");
  EXPECT_EQ(r["count"], 2);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(texts(read_chunks_for_layer(p.root(), "docs", 10)), std::vector<std::string>{"c1"});
  r = read_chunks_for_files(p.root(), {"src/b.rs"}, 10);
  // The whole reply is compared, so a field added to the fallback form shows up here.
  EXPECT_EQ(r, json::parse(R"({"chunks":[{"file":"src/b.rs","line":1,"text":"b1"}],"count":1,"fallback":true,"ok":true,"requested":1})"));
  r = read_chunk_shards(p.root(), 500);
  EXPECT_EQ(r["source"], "chunks.json");
  EXPECT_EQ(r["files"], 3);
  EXPECT_EQ(r["signature"], "t2");
  // With the last source gone the state is "absent"; the chunks read a moment ago must not be
  // served from memory.
  fs::remove(chunks_json_path(p.root()));
  EXPECT_EQ(read_chunks_for_layer(p.root(), "src", 2)["state"], "absent");
}

// ---- verification

TEST(VerifyShards, MissingOrOldManifest) {
  Project p;
  EXPECT_EQ(verify_shards(p.root()), json::parse(R"({"index_version":2,"issues":[{"detail":"manifest отсутствует или старого формата","kind":"manifest"}],
      "legacy_aoci_json":false,"legacy_shards":[],"manifest":false,"manifest_version":null,"needs_migration":false,"ok":false,"state":"absent"})"));
  put(aoci_json_path(p.root()), std::string("{}"));
  put(layer_dir(p) / "core.json", std::string("{}"));
  // The two version fields differ on purpose: "manifest_version" in the report comes from
  // "version", here 7, while "index_version" 1 is what makes the manifest incompatible.
  put(layer_dir(p) / "manifest.json", json{{"index_version", 1}, {"version", 7}, {"layers", json::object()}});
  json r = verify_shards(p.root());
  EXPECT_EQ(r["state"], "incompatible");
  EXPECT_EQ(r["manifest_version"], 7);
  EXPECT_EQ(r["legacy_shards"], json::array({"core.json"}));
  EXPECT_EQ(r["needs_migration"], true);
  EXPECT_EQ(r["legacy_aoci_json"], true);
  // As with the chunk manifest, the type counts: 2.0 is not the integer 2.
  put(layer_dir(p) / "manifest.json", json{{"index_version", 2.0}, {"layers", json::object()}});
  EXPECT_EQ(verify_shards(p.root())["state"], "incompatible");
}

TEST(VerifyShards, FindsEveryKindOfDamage) {
  Project p;
  // The manifest that was written is kept in m; the damage below is always made against it, so
  // names, sizes and hashes come from the writer and not from fixed values.
  auto m = write_index_shards(p.root(), full_index(), "build", json::object());
  ASSERT_TRUE(m);
  ASSERT_TRUE(write_chunk_shards(p.root(), chunk_map(), "t", true));
  json r = verify_shards(p.root());
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["shards_ok"], 3);
  EXPECT_EQ(r["layers"], 3);
  EXPECT_EQ(r["stale"], json::array());
  EXPECT_EQ(r["manifest_version"], 1);
  // Verification names its age field "aged_secs", while the health and status reports use
  // "age_secs".
  EXPECT_TRUE(r.contains("aged_secs") && !r.contains("age_secs"));
  EXPECT_EQ(r["chunks"]["source"], "chunks.shards");

  // The same length, other bytes: a hash issue.
  const fs::path core = layer_dir(p) / only_shard_of(*m, "core");
  std::string bytes = *core::read_file(core);
  // One letter changes its case, so the size still fits the manifest and only reading and hashing
  // the bytes can find the damage.
  bytes[bytes.find("alpha")] = 'A';
  put(core, bytes);
  // Stale: an extra .json, but never manifest.json or a temporary.
  put(layer_dir(p) / "x.json", std::string("{}"));
  put(layer_dir(p) / "y.tmp", std::string("{}"));
  r = verify_shards(p.root());
  // Issues of single shards come first, in layer order, and the list of stale files after them.
  ASSERT_EQ(r["issues"].size(), 2u) << r.dump();
  EXPECT_EQ(r["issues"][0]["kind"], "hash");
  EXPECT_EQ(r["issues"][0]["layer"], "core");
  EXPECT_EQ(r["issues"][0]["expected"], (*m)["layers"]["core"]["hash"]);
  EXPECT_EQ(r["issues"][0]["actual"], core::fnv1a64_hex(bytes));
  // The hash is written as 16 hex digits, the full 64 bits.
  EXPECT_EQ(r["issues"][0]["actual"].get<std::string>().size(), 16u);
  EXPECT_EQ(r["issues"][1], json::parse(R"({"files":["x.json"],"kind":"stale"})"));
  EXPECT_EQ(r["stale"], json::array({"x.json"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["shards_ok"], 2);

  // Two layers naming one file: checked twice, not stale; a version 3 manifest; a shard of
  // another size; a name leading out of the folder (the file there fits, yet it is "missing").
  json mm = *m;
  // A newer version is not treated like an old one: the shards are still checked, and the version
  // becomes one more issue at the end of the list.
  mm["index_version"] = 3;
  mm["layers"]["copy"] = mm["layers"]["ui"];
  // The file of "core" still has the changed letter from above, yet only a size issue comes out:
  // once the size is wrong, the hash is not reported as well.
  mm["layers"]["core"]["bytes"] = 1;
  const std::string root_shard = only_shard_of(*m, "(root)");
  fs::rename(layer_dir(p) / root_shard, qyx_dir(p.root()) / root_shard);
  mm["layers"]["(root)"]["shard"] = "../" + root_shard;
  fs::remove(layer_dir(p) / "x.json");
  put(layer_dir(p) / "manifest.json", mm);
  r = verify_shards(p.root());
  // The layers are checked in sorted order, so "(root)" comes before "core". The "y.tmp" left from
  // above adds nothing.
  ASSERT_EQ(r["issues"].size(), 3u) << r.dump();
  EXPECT_EQ(r["issues"][0], json({{"kind", "missing"}, {"layer", "(root)"}, {"shard", "../" + root_shard}}));
  EXPECT_EQ(r["issues"][1]["kind"], "size");
  EXPECT_EQ(r["issues"][1]["expected"], 1);
  EXPECT_EQ(r["issues"][2], json::parse(R"({"expected":2,"kind":"version","manifest_version":3})"));
  EXPECT_EQ(r["shards_ok"], 2);  // "ui" and "copy"
  EXPECT_EQ(r["stale"], json::array());
}

TEST(VerifyShards, ChunkShardDamageFailsTheCheck) {
  Project p;
  ASSERT_TRUE(write_index_shards(p.root(), full_index(), "build", json::object()));
  auto cm = write_chunk_shards(p.root(), chunk_map(), "t", true);
  ASSERT_TRUE(cm);
  // The layer shards stay whole, so "shards_ok" remains 3. Damage in the chunk store becomes a
  // single issue with the full health report inside it.
  fs::remove(chunk_dir(p) / only_shard_of(*cm, "docs"));
  json r = verify_shards(p.root());
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["shards_ok"], 3);
  ASSERT_EQ(r["issues"].size(), 1u);
  EXPECT_EQ(r["issues"][0]["kind"], "chunk_shards");
  EXPECT_EQ(r["issues"][0]["health"]["missing"][0]["layer"], "docs");
}

// ---- repair

TEST(RepairShards, NothingToMendTouchesNothing) {
  Project p;
  build_small(p);
  // The snapshot holds modification times as well as bytes, so even rewriting a file with the same
  // content would fail the comparison below.
  const auto before = p.index_files();
  auto r = repair_index_shards(p.root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["repaired"], false);
  EXPECT_EQ((*r)["reason"], "shards уже целые");
  EXPECT_EQ((*r)["verify"]["ok"], true);
  EXPECT_EQ(p.index_files(), before);

  // A missing path and a plain file give the same error; the root must be an existing folder.
  EXPECT_EQ(repair_index_shards(p / "nowhere").error(), "project не найден: " + (p / "nowhere").string());
  EXPECT_EQ(repair_index_shards(p / "main.py").error(), "project не найден: " + (p / "main.py").string());
}

TEST(RepairShards, RewritesFromTheFullIndexWithoutAScan) {
  Project p;
  build_small(p);
  // The old manifest is needed twice: for the name of the shard to delete and for the indexing
  // time, which a repair must keep because it does not look at the sources again.
  const json old_manifest = shard_manifest(p);
  const auto source_time = fs::last_write_time(p / "core/a.py");
  const auto query_time = fs::last_write_time(query_cache_path(p.root()));
  fs::remove(layer_dir(p) / only_shard_of(old_manifest, "core"));
  // A source change the repair must not pick up: it reads aoci.json, not the project.
  p.write("core/new.py", "def fresh():\n    pass\n");

  auto r = repair_index_shards(p.root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["repaired"], true);
  EXPECT_EQ((*r)["rebuilt_from"], "aoci.json");
  EXPECT_EQ((*r)["issues_before"], 1);
  EXPECT_EQ((*r)["verify_after"]["ok"], true);
  EXPECT_FALSE(r->contains("build"));
  const json m = shard_manifest(p);
  EXPECT_EQ(m["mode"], "repair");
  EXPECT_EQ(m["indexed_at"], old_manifest["indexed_at"]);
  // The new source file must be absent here. Its presence would mean the repair had scanned the
  // project.
  EXPECT_FALSE(p.read_json(p / ".qyx/aoci.shards/core.json")["files"].contains("core/new.py"));
  const json& b = m["builder"];
  // No build took place, so its time is 0; the writing and total times are those of the repair.
  EXPECT_EQ(b["build_ms"], 0);
  EXPECT_EQ(b["mode"], "repair");
  EXPECT_EQ(b["repaired_from"], "aoci.json");
  EXPECT_EQ(b["repaired_issues"], 1);
  EXPECT_TRUE(b["repaired_at"].is_string() && b["write_ms"].is_number() && b["total_ms"].is_number()) << b.dump();
  EXPECT_EQ(fs::last_write_time(p / "core/a.py"), source_time);
  EXPECT_EQ(fs::last_write_time(query_cache_path(p.root())), query_time);  // an existing query cache stays

  // A stray shard goes; a missing query cache is written.
  put(layer_dir(p) / "stray.json", std::string("{}"));
  // Stale files count as damage, so the stray shard alone is enough to start this second repair.
  fs::remove(query_cache_path(p.root()));
  r = repair_index_shards(p.root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["verify_after"]["ok"], true) << r->dump();
  EXPECT_FALSE(fs::exists(layer_dir(p) / "stray.json"));
  EXPECT_TRUE(Project::read_json(query_cache_path(p.root()))["files"].contains("core/a.py"));
}

// A part of the large top-level layer damaged in each way the health check knows: verification
// names it, the status says the index needs repair (but for bytes broken in place, which only a
// full read finds), and a repair mends it from the full index.
TEST(RepairShards, ADamagedPartNeedsRepairAndRepairMendsIt) {
  struct Case {
    const char* what;
    const char* sub;
    std::function<void(const fs::path& part)> damage;
    const char* issue;
    bool status_sees = true;
  };
  // Each case has a folder, a way to damage one part and the issue kind expected from
  // verification. The last field defaults to true and is false only for the part broken in place.
  const std::vector<Case> cases{
      {"layer part missing", "aoci.shards", [](const fs::path& f) { fs::remove(f); }, "missing"},
      {"layer part of another pass",
       "aoci.shards",
       [](const fs::path& f) {
         std::string text = *core::read_file(f);
         // 14 is the length of the text searched for, from the quote before indexed_at to the
         // quote that opens its value, so the position is the first character of the value.
         const auto at = text.find("\"indexed_at\":\"") + 14;
         text[at] = text[at] == '1' ? '2' : '1';  // the same size, another id
         put(f, text);
       },
       "hash"},
      {"layer part of another size", "aoci.shards", [](const fs::path& f) { put(f, *core::read_file(f) + " "); }, "size"},
      {"layer part broken in place",
       "aoci.shards",
       [](const fs::path& f) {
         std::string text = *core::read_file(f);
         // A raw control byte is not valid anywhere in JSON, so the part no longer parses while
         // its size stays the same.
         text[text.size() / 2] = '\x01';
         put(f, text);
       },
       "hash", false},
      {"chunk part missing", "chunks.shards", [](const fs::path& f) { fs::remove(f); }, "chunk_shards"},
      {"chunk part of another size", "chunks.shards", [](const fs::path& f) { put(f, std::string("{}")); }, "chunk_shards"},
  };
  // Each case builds its own project, so no damage carries over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    testing::write_large_top_layer(p);
    ASSERT_TRUE(build_index(p.root()));
    const json m = Project::read_json(p / ".qyx" / c.sub / "manifest.json");
    const json& parts = m["layers"]["(root)"]["parts"];
    ASSERT_GE(parts.size(), 3u);
    // The second of at least three parts, so the check must go past the first part of a layer to
    // find the damage.
    const std::string name = parts[1]["shard"].get<std::string>();
    c.damage(p / ".qyx" / c.sub / name);
    // The build ran in this same process and the file was changed behind its back. Without the
    // reset a cached document could hide the damage.
    testing::reset_json_file_cache();
    const json v = verify_shards(p.root());
    EXPECT_EQ(v["ok"], false);
    ASSERT_EQ(v["issues"].size(), 1u) << v.dump();
    EXPECT_EQ(v["issues"][0]["kind"], c.issue) << v.dump();
    // The comparison goes through string_view because two const char* would be compared by
    // address.
    if (std::string_view(c.sub) == "aoci.shards") EXPECT_EQ(v["issues"][0]["shard"], name);
    // A part from another pass has the right size and fails only the hash in verification, yet the
    // status must notice it; the part broken in place must go unnoticed here.
    EXPECT_EQ(index_status_report(p.root())["needs_repair"], c.status_sees) << index_status_report(p.root()).dump();
    auto r = repair_index_shards(p.root());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["rebuilt_from"], "aoci.json");
    EXPECT_EQ((*r)["verify_after"]["ok"], true) << r->dump();
    testing::reset_json_file_cache();
    const json status = index_status_report(p.root());
    EXPECT_EQ(status["needs_repair"], false) << status.dump();
    EXPECT_GE(status["layers"]["(root)"]["parts"].get<int>(), 3);
    // The 80 modules of the top layer and pkg/util.py. The chunk count below is 80 because it
    // covers the top layer alone.
    EXPECT_EQ(p.files().size(), 81u);
    EXPECT_EQ(read_chunks_for_layer(p.root(), "(root)", 100000)["files"], 80);
  }
}

TEST(RepairShards, ChunkShardsNeedChunksJson) {
  Project p;
  build_small(p);
  const json cm = chunk_manifest(p);
  // In the first round chunks.json is still there, so the deleted chunk shard can be written again
  // under the same name.
  fs::remove(chunk_dir(p) / only_shard_of(cm, "core"));
  auto r = repair_index_shards(p.root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_TRUE(fs::exists(chunk_dir(p) / only_shard_of(cm, "core")));

  fs::remove(chunk_dir(p) / only_shard_of(cm, "core"));
  // Now the source of the chunk shards is gone too. The repair still returns a report and rewrites
  // what aoci.json covers, but "ok" is false and the chunk issue remains: it does not fall back to
  // a build.
  fs::remove(chunks_json_path(p.root()));
  r = repair_index_shards(p.root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["rebuilt_from"], "aoci.json");
  EXPECT_EQ((*r)["verify_after"]["issues"][0]["kind"], "chunk_shards");
  EXPECT_FALSE(fs::exists(chunk_dir(p) / only_shard_of(cm, "core")));
}

TEST(RepairShards, WithoutAUsableFullIndexItBuilds) {
  // The empty string stands for deleting aoci.json. The other text is valid JSON whose "files" is
  // an array instead of an object, so it must be refused just the same.
  for (const char* aoci : {"", "{\"files\":[]}"}) {
    Project p;
    build_small(p);
    // The missing manifest is the one issue that starts the repair; without it the state of
    // aoci.json would never matter.
    fs::remove(layer_dir(p) / "manifest.json");
    if (*aoci)
      put(aoci_json_path(p.root()), std::string(aoci));
    else
      fs::remove(aoci_json_path(p.root()));
    auto r = repair_index_shards(p.root());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["rebuilt_from"], "scan") << aoci;
    EXPECT_EQ((*r)["issues_before"], 1);
    EXPECT_EQ((*r)["build"]["ok"], true);
    EXPECT_EQ((*r)["ok"], true) << r->dump();
    EXPECT_TRUE(p.files().contains("core/a.py"));
  }
}

// A build of another process holds the project: the repair waits for its lock and, when the
// build does not end in time, gives up writing nothing; once it is gone the repair mends.
TEST(RepairShards, NeverWritesBesideABuildOfAnotherProcess) {
  Project p;
  build_small(p);
  const std::string core_shard = only_shard_of(shard_manifest(p), "core");
  // The damage comes first, so the repair has work to do and cannot leave early with nothing to
  // mend.
  fs::remove(layer_dir(p) / core_shard);
  p.write("ui/c.ts", "export function more() {}\n");

  proc::SpawnOptions opts;
  opts.argv = {qyx::testing::aoci_cli_bin(), "build", p.root().string()};
  // The child gets a copy of this process's environment with one variable added, which makes its
  // build sleep just before a rename.
  opts.env = proc::current_environment();
  (*opts.env)["QYX_FAULT_POINTS"] = "index.rename.pre=sleep";
  auto child = proc::Child::spawn(opts);
  ASSERT_TRUE(child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The temporary of aoci.json exists only between its writing and its rename, so seeing it shows
  // that the child is in the middle of its build and holds the lock.
  auto temp_seen = [&] {
    for (const auto& e : fs::directory_iterator(qyx_dir(p.root())))
      if (e.path().filename().string().starts_with(".aoci.json.tmp-")) return true;
    return false;
  };
  while (!temp_seen() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(temp_seen());
  // Taken while the child sleeps, so any difference afterwards would be the work of the repair.
  const auto before = p.index_files();

  auto r = repair_index_shards(p.root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "index.lock занят: " + p.root().string());
  auto after = p.index_files();
  EXPECT_EQ(after, before);
  (*child)->kill_tree(9);
  (*child)->wait_for(std::chrono::seconds(30));

  // The killed build never renamed its temporary, so aoci.json is still the earlier full index and
  // the repair can use it.
  r = repair_index_shards(p.root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["rebuilt_from"], "aoci.json");
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_TRUE(fs::exists(layer_dir(p) / core_shard));
}

// A repair started while a build of the same project runs in another thread: it finds nothing
// left to mend, or mends what is left; every file stays whole.
TEST(RepairShards, OverlapsNoBuildOfThisProcess) {
  Project p;
  build_small(p);
  fs::remove(layer_dir(p) / only_shard_of(shard_manifest(p), "core"));
  p.write("ui/c.ts", "export function more() {}\n");
  // Both flags are set from the build thread and read in the loop below. "finished" ends the
  // waiting if the build returns without ever reaching the lock.
  std::atomic<bool> locked{false}, finished{false};
  set_update_step_hook_for_tests([&](std::string_view step) {
    if (step == "locked") locked = true;
  });
  std::expected<json, std::string> built, repaired;
  {
    // The jthread joins at the end of this block, so the result of the build is complete before
    // the checks read it.
    std::jthread build([&] {
      built = build_index(p.root());
      finished = true;
    });
    while (!locked && !finished) std::this_thread::yield();
    repaired = repair_index_shards(p.root());
  }
  // The hook holds a reference to a local flag, so it has to be removed before the test returns.
  set_update_step_hook_for_tests({});
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["ok"], true) << repaired->dump();
  EXPECT_EQ(verify_shards(p.root())["ok"], true);
  EXPECT_TRUE(p.python_reads_index().starts_with("ok ")) << p.python_reads_index();
  // The new file must be in the shard whichever side wrote last: a repair from an index older than
  // the build would lose it.
  EXPECT_TRUE(p.read_json(p / ".qyx/aoci.shards/ui.json")["files"].contains("ui/c.ts"));
}

// ---- status report

TEST(IndexStatus, AbsentAndLegacyForms) {
  Project p;
  json r = index_status_report(p.root());
  EXPECT_EQ(r["state"], "absent");
  // Without an index the age is 0, unlike the 999999 of the health functions. "ok" stays true
  // here, so whether the index can be used is told by "ready" and "state".
  EXPECT_EQ(r["age_secs"], 0);
  EXPECT_EQ(r["needs_migration"], false);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["ready"], false);
  EXPECT_FALSE(r.contains("chunks"));
  EXPECT_EQ(r["cache"]["version"], 2);
  EXPECT_EQ(r["manifest"], index_shards_manifest_path(p.root()).string());

  // An old manifest without any document to read from is still "absent", but it already asks for a
  // migration.
  put(layer_dir(p) / "manifest.json", json{{"index_version", 1}, {"version", 5}, {"layers", json::object()}});
  r = index_status_report(p.root());
  EXPECT_EQ(r["state"], "absent");
  EXPECT_EQ(r["needs_migration"], true);

  put(aoci_json_path(p.root()), std::string("{broken"));
  put(layer_dir(p) / "a.json", std::string("{}"));
  put(layer_dir(p) / "b.json", std::string("{}"));
  // With aoci.json broken, the query cache supplies the file count and the indexing time. The two
  // shards are only counted, and the manifest is not among them.
  put(query_cache_path(p.root()), json{{"files", {{"a.py", {{"symbols_detail", json::array()}}}}}, {"indexed_at", "q"}});
  r = index_status_report(p.root());
  EXPECT_EQ(r["state"], "ready") << r.dump();
  EXPECT_EQ(r["source"], "legacy");
  EXPECT_EQ(r["needs_migration"], true);
  EXPECT_EQ(r["manifest_version"], 5);
  EXPECT_EQ(r["legacy_shards"], 2);
  EXPECT_EQ(r["files"], 1);
  EXPECT_EQ(r["indexed_at"], "q");
  EXPECT_EQ(r["dirty"], false);
  EXPECT_EQ(r["chunks"]["source"], "absent");

  // Neither document readable: corrupt, and dirty without a marker.
  put(query_cache_path(p.root()), json{{"files", {{"a.py", json::object()}}}});
  r = index_status_report(p.root());
  EXPECT_EQ(r["state"], "corrupt");
  EXPECT_EQ(r["dirty"], true);
  EXPECT_EQ(r["files"], 0);
  EXPECT_EQ(r["ready"], false);

  const struct {
    json files;
    const char* state;
    int count;
  } cases[] = {{json::object(), "ready", 0},
               {json{{"a.py", json::object()}, {"b.py", {{"symbols", json::array()}}}}, "building", 2},
               {json{{"a.py", json::object()}, {"b.py", {{"symbols_detail", nullptr}}}}, "ready", 2}};
  // One entry with the key "symbols_detail" makes the index ready, even when its value is null.
  // With files but no such key it is "building", and with no files at all it is ready.
  for (const auto& c : cases) {
    put(aoci_json_path(p.root()), json{{"files", c.files}});
    r = index_status_report(p.root());
    EXPECT_EQ(r["state"], c.state) << c.files.dump();
    EXPECT_EQ(r["files"], c.count);
    EXPECT_EQ(r["ready"], std::string(c.state) == "ready");
  }
}

TEST(IndexStatus, ShardedForms) {
  Project p;
  // The builder details are handed to the writer and must come back unchanged in the report.
  auto m = write_index_shards(p.root(), full_index(), "build", json{{"build_ms", 5}});
  ASSERT_TRUE(m);
  json r = index_status_report(p.root());
  EXPECT_EQ(r["state"], "ready") << r.dump();
  EXPECT_EQ(r["source"], "manifest");
  EXPECT_EQ(r["index_version"], 2);
  EXPECT_EQ(r["layers_total"], 3);
  EXPECT_EQ(r["files"], 4);
  EXPECT_EQ(r["mode"], "build");
  EXPECT_EQ(r["builder"]["build_ms"], 5);
  EXPECT_EQ(r["needs_migration"], false);
  EXPECT_EQ(r["legacy_aoci_json"], false);
  EXPECT_EQ(r["shard_health"]["ok"], 3);
  EXPECT_EQ(r["shard_health"]["checked"], 3);
  // An exact comparison: two files, and three symbols from alpha, beta and gamma. A layer kept in
  // one file has no "parts" field here.
  EXPECT_EQ(r["layers"]["core"], json({{"bytes", (*m)["layers"]["core"]["bytes"]}, {"files", 2},
                                       {"shard", (*m)["layers"]["core"]["shard"]}, {"symbols", 3}}));
  EXPECT_EQ(r["path"], r["manifest"]);
  EXPECT_EQ(r["shard_dir"], layer_dir(p).string());
  EXPECT_TRUE(r["chunks"].is_object());
  const auto now = std::chrono::system_clock::now();
  EXPECT_GE(index_status_report(p.root(), now + std::chrono::seconds(100))["age_secs"].get<std::uint64_t>(), 100u);
  // A clock earlier than the manifest gives 999999, as in the health functions.
  EXPECT_EQ(index_status_report(p.root(), now - std::chrono::hours(1))["age_secs"], 999999);

  json mm = *m;
  // All shards still fit, so the flag alone turns the state into "building".
  mm["complete"] = false;
  put(layer_dir(p) / "manifest.json", mm);
  r = index_status_report(p.root());
  EXPECT_EQ(r["state"], "building");
  EXPECT_EQ(r["ready"], false);

  // Without the "complete" key the manifest no longer counts as unfinished, so the state below
  // comes from the damaged shards.
  mm.erase("complete");
  mm["layers"]["ui"].erase("bytes");
  put(layer_dir(p) / "manifest.json", mm);
  put(qyx_dir(p.root()) / "index.dirty.json", std::string("{}"));
  fs::remove(layer_dir(p) / only_shard_of(mm, "core"));
  r = index_status_report(p.root());
  EXPECT_EQ(r["state"], "degraded");
  EXPECT_EQ(r["dirty"], true);
  const json& h = r["shard_health"];
  EXPECT_EQ(h["missing"], json::array({{{"layer", "core"}, {"shard", only_shard_of(mm, "core")}}}));
  // Only "(root)" is left whole: "core" is gone and "ui" has no recorded size. The byte total
  // counts only shards that fit, so it equals the size of "(root)".
  EXPECT_EQ(h["ok"], 1);
  EXPECT_EQ(h["bytes"], mm["layers"]["(root)"]["bytes"]);
  ASSERT_EQ(h["size_mismatch"].size(), 1u);
  // A missing size is reported as 0 here, while the chunk store's health report gives null for it.
  EXPECT_EQ(h["size_mismatch"][0]["expected"], 0);
  EXPECT_EQ(h["size_mismatch"][0]["actual"], (*m)["layers"]["ui"]["bytes"]);
  EXPECT_EQ(h["size_mismatch"][0]["layer"], "ui");
}

}  // namespace
}  // namespace qyx::index
