// Verification of the layer shards against their manifest (presence, size, content hash, stale
// files, index version, and the chunk shards' health), and their repair from the full index
// without a new scan of the project when the full index is usable.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// The shard index version this library writes and reads.
inline constexpr int kShardIndexVersion = 2;

// {aged_secs, chunks, index_version 2, issues, layers, manifest true, manifest_version, ok,
// path, shards_ok, stale} when the manifest has a `layers` object and an unsigned
// `index_version` of at least 2; else {index_version 2, issues [{kind "manifest"}],
// legacy_aoci_json, legacy_shards, manifest false, manifest_version, needs_migration, ok false,
// state "absent" | "incompatible"}. Issues: "missing", "size", "hash" (one at most per file of
// a layer, each part's of a layer of parts, in layer and path order), then "stale", "version", "chunk_shards",
// "mixed_build" and "temporaries" {bytes, files: those below .qyx of writers that no longer
// run}. Reads every listed shard in full;
// only reads, takes no lock, never fails. A manifest `shard` that is not a plain file name is
// a "missing" shard: nothing outside the folder is read.
nlohmann::json verify_shards(const fs::path& root);

// Nothing to do when verify_shards is clean: {ok true, reason "shards уже целые", repaired
// false, verify}. Else, under the process's build mutex and the project's index lock (the same
// as a build's, so a running build is waited for and its result verified before anything is
// written), rewrites the layer shards (mode "repair", builder {build_ms 0, mode "repair",
// repaired_at, repaired_from "aoci.json", repaired_issues}) from aoci.json, the chunk shards
// from chunks.json when it has a `files` object, and aoci.query.json only when it is missing:
// {issues_before, ok, rebuilt_from "aoci.json", repaired true, verify_after}. Without a usable
// aoci.json a build runs (after the locks are released): {build, issues_before, ok,
// rebuilt_from "scan", repaired true, verify_after}. `ok` is verify_after's.
// Errors: "project не найден: <root>", "index.lock занят: <root>", the shard writer's or the
// build's text.
std::expected<nlohmann::json, std::string> repair_index_shards(const fs::path& root);

}  // namespace qyx::index
