// The index status report (see index_status.hpp).
#include "index-core/index_status.hpp"

#include "index-core/index_files.hpp"
#include "index-core/json_member.hpp"
#include "index-core/index_health.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/shard_repair.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// A negative number, a fraction, a string or an absent value all give 0, so a damaged count cannot
// make the report throw.
std::uint64_t unsigned_or_zero(const json& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0; }

// Whether any file entry of the document carries a `symbols_detail` key.
bool has_symbol_details(const json& doc) {
  const json& files = json_member(doc, "files");
  if (!files.is_object()) return false;
  for (const auto& e : files)
    if (e.is_object() && e.contains("symbols_detail")) return true;
  return false;
}

// Compares each shard the manifest records with the file on disk, then derives one state from
// those findings, the pass check and the chunk health. The caller has already made sure that
// `layers` is an object.
json sharded_report(const fs::path& root, const json& m, bool dirty, std::chrono::system_clock::time_point now) {
  const json& layers = json_member(m, "layers");
  const fs::path dir = qyx_dir(root) / kLayerShardsDir;
  json missing = json::array(), mismatch = json::array(), other_pass = json::array(), layer_rows = json::object();
  std::uint64_t ok = 0, ok_bytes = 0;
  for (auto it = layers.begin(); it != layers.end(); ++it) {
    const json& e = it.value();
    const std::vector<const json*> parts = shard_parts(e);
    // A part's head names the pass that wrote it: one of another pass than its record (a file
    // put there by something else) is no part of this index.
    const bool of_parts = json_member(e, "parts").is_array();
    // Counted per layer and added to the totals only once all of its parts have passed.
    std::uint64_t whole = 0, whole_bytes = 0;
    for (const json* part : parts) {
      const json& shard = json_member(*part, "shard");
      const std::string name = shard.is_string() ? shard.get<std::string>() : std::string();
      const std::uint64_t expected = unsigned_or_zero(json_member(*part, "bytes"));
      // The tests run from cheap to dear, and a shard lands in one list at most: absent, then
      // wrong size, then wrong pass. A file of 100 bytes recorded as 120 goes to the mismatches,
      // and its head is not read.
      if (const auto size = shard_file_size(dir, name); !size) {
        missing.push_back(json{{"layer", it.key()}, {"shard", name}});
      } else if (*size != expected) {
        mismatch.push_back(json{{"actual", *size}, {"expected", expected}, {"layer", it.key()}, {"shard", name}});
      } else if (of_parts && shard_head_indexed_at(dir / name) != json_member(*part, "indexed_at")) {
        other_pass.push_back(json{{"expected", json_member(*part, "indexed_at")}, {"layer", it.key()}, {"shard", name}});
      } else {
        ++whole;
        // The recorded size equals the actual one in this branch, so either could be summed.
        whole_bytes += expected;
      }
    }
    // A layer of three parts with one missing has whole == 2, so it adds nothing to ok or
    // ok_bytes. The empty test keeps a layer without parts from passing as 0 == 0.
    if (whole == parts.size() && !parts.empty()) {
      ++ok;
      ok_bytes += whole_bytes;
    }
    // The row repeats the manifest's figures even when the shard failed a test above; the failures
    // appear only in the shard_health lists.
    json& row = layer_rows[it.key()] = json{{"bytes", json_member(e, "bytes")}, {"files", json_member(e, "files")},
                                            {"shard", json_member(e, "shard")}, {"symbols", json_member(e, "symbols")}};
    if (of_parts) row["parts"] = parts.size();
  }
  const json& complete = json_member(m, "complete");
  // Files of two passes (a writer stopped between aoci.json and the manifests) need a repair.
  const bool one_pass = manifests_of_one_pass(root);
  // A chunk shard not as its manifest records it (a writer stopped between the two) too.
  json chunks = check_index_health(root, now);
  // Refers into `chunks`, so it must be used before `chunks` is moved into the report.
  const json& chunk_health = json_member(chunks, "health");
  // The two lists matter only when the chunk health came from the shards; with another source this
  // test passes.
  const bool chunks_whole = json_member(chunks, "source") != "chunks.shards" ||
                            (json_member(chunk_health, "missing").empty() && json_member(chunk_health, "size_mismatch").empty());
  const bool sound = missing.empty() && mismatch.empty() && other_pass.empty() && one_pass && chunks_whole;
  // Only an explicit false in `complete` means building; an absent or non-boolean value counts as
  // complete. Building outranks degraded, so an unfinished index with a missing shard reports
  // "building" while needs_repair is still true.
  const std::string state = complete.is_boolean() && !complete.get<bool>() ? "building" : sound ? "ready" : "degraded";
  const json& stats = json_member(m, "stats");
  const std::string manifest = index_shards_manifest_path(root).string();
  return json{{"age_secs", index_file_age_secs(index_shards_manifest_path(root), now)},
              {"builder", json_member(m, "builder")},
              {"cache", cache_stats_json()},
              {"chunks", std::move(chunks)},
              {"dirty", dirty},
              {"edges", json_member(stats, "edges")},
              {"files", unsigned_or_zero(json_member(stats, "files"))},
              {"index_version", kShardIndexVersion},
              {"indexed_at", json_member(m, "indexed_at")},
              {"layers", std::move(layer_rows)},
              {"layers_total", layers.size()},
              {"legacy_aoci_json", is_regular_file_at(aoci_json_path(root))},
              {"manifest", manifest},
              {"manifest_version", json_member(m, "version")},
              {"mode", json_member(m, "mode")},
              {"needs_migration", false},
              {"needs_repair", !sound},
              {"ok", true},
              {"path", manifest},
              {"ready", state == "ready"},
              {"shard_dir", dir.string()},
              {"shard_health",
               {{"bytes", ok_bytes}, {"check", "stat"}, {"checked", layers.size()}, {"missing", std::move(missing)},
                {"ok", ok}, {"other_pass", std::move(other_pass)}, {"size_mismatch", std::move(mismatch)}}},
              {"source", "manifest"},
              {"state", state},
              {"symbols", json_member(stats, "symbols")}};
}

}  // namespace

// Tries three answers in order: a shard manifest of a sufficient version, then the whole-index
// file, then "absent". `ok` is true in all of them, so a caller must read `state` or `ready` to
// learn whether the index can be used.
json index_status_report(const fs::path& root, std::chrono::system_clock::time_point now) {
  const bool dirty = is_regular_file_at(qyx_dir(root) / "index.dirty.json");
  // `m` and `version` refer into this document, so the handle has to live until the report is
  // made.
  const JsonValue manifest = load_shards_manifest(root);
  const json& m = *manifest;
  const json& version = json_member(m, "index_version");
  if (json_member(m, "layers").is_object() && version.is_number_unsigned() &&
      version.get<std::uint64_t>() >= static_cast<std::uint64_t>(kShardIndexVersion))
    return sharded_report(root, m, dirty, now);

  if (is_regular_file_at(aoci_json_path(root))) {
    // The query cache is enough when at least one of its entries has symbol details; otherwise
    // aoci.json is loaded and judged instead.
    JsonValue doc = load_query_cache_json(root);
    if (!has_symbol_details(*doc)) {
      doc = load_aoci_json(root);
      // The file exists but gave no document, so the state is "corrupt" and `dirty` is true
      // whether or not a marker is present.
      if (doc->is_null())
        return json{{"age_secs", aoci_json_age_secs(root, now)},
                    {"cache", cache_stats_json()},
                    {"chunks", check_index_health(root, now)},
                    {"dirty", true},
                    {"files", 0},
                    {"ok", true},
                    {"path", aoci_json_path(root).string()},
                    {"ready", false},
                    {"source", "legacy"},
                    {"state", "corrupt"}};
    }
    const json& files = json_member(*doc, "files");
    const std::uint64_t count = files.is_object() ? files.size() : 0;
    // An index without files is ready as it stands. With five files, one entry with symbol details
    // makes it ready, and none leaves it "building".
    const bool ready = count == 0 || has_symbol_details(*doc);
    return json{{"age_secs", aoci_json_age_secs(root, now)},
                {"cache", cache_stats_json()},
                {"chunks", check_index_health(root, now)},
                {"dirty", dirty},
                {"files", count},
                {"indexed_at", json_member(*doc, "indexed_at")},
                {"legacy_shards", list_layer_shard_files(root).size()},
                {"manifest_version", m.is_object() ? json_member(m, "version") : json()},
                {"needs_migration", true},
                {"ok", true},
                {"path", aoci_json_path(root).string()},
                {"ready", ready},
                {"source", "legacy"},
                {"state", ready ? "ready" : "building"}};
  }
  // Reached without a usable manifest or an aoci.json. A manifest that did load but was refused
  // above still sets needs_migration.
  return json{{"age_secs", 0},
              {"cache", cache_stats_json()},
              {"dirty", dirty},
              {"manifest", index_shards_manifest_path(root).string()},
              {"needs_migration", !m.is_null()},
              {"ok", true},
              {"ready", false},
              {"state", "absent"}};
}

}  // namespace qyx::index
