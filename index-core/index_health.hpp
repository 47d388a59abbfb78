// The health check of a project's chunk store (the chunk shards against their manifest, by file
// metadata alone, or the single chunks.json), and the two small readings that the status report
// and the shard verification share: the full index's age and the layer shard files present.
// Only reads; takes no lock; never fails. Safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// The age a report gives for a file whose time cannot be read or lies after the clock.
inline constexpr std::uint64_t kUnknownFileAge = 999999;

// Whole seconds from the file's modification time (ns) to `now`, the fraction cut off;
// kUnknownFileAge when its metadata cannot be read or the time lies after `now`.
std::uint64_t index_file_age_secs(const fs::path& file,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether the path names a regular file (following links).
bool is_regular_file_at(const fs::path& file);

// Size of the file `name` in `dir` (following links), or nothing when `name` is not a plain
// file name (is_plain_shard_name) or its metadata cannot be read: a manifest's shard name that
// leads elsewhere is never looked at.
std::optional<std::uint64_t> shard_file_size(const fs::path& dir, const std::string& name);

// Sharded report {age_secs, chunks, complete, files, health {check "stat", missing, ok,
// size_mismatch}, indexed_at, layer_names, layers, ok true, path, source "chunks.shards"} when
// the chunk-shard manifest has `version` 1 (an unsigned integer) and a `layers` object; else
// {layers 0, legacy_bytes, ok true, source "chunks.json" | "absent"}.
nlohmann::json check_index_health(const fs::path& root,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The files of a pass that name the pass they come from, each with the `indexed_at` it names
// (the pass's time to the nanosecond, which serves as its id): the full index's is `doc`'s.
// Answers the names of those there but of another pass: "aoci.shards/manifest.json",
// "chunks.shards/manifest.json", "chunks.json" (read through the file cache) and
// "aoci.query.json" (its time read from the file's end).
std::vector<std::string> index_files_out_of_step(const fs::path& root, const nlohmann::json& doc);
// Whether every shard file `manifest` names as newer than the whole-index files (its indexed_at,
// a part's own in a layer of parts, not the manifest's full_index_at) is a file whose head
// names that pass: a writer stopped
// between a shard and its manifest leaves one that does not. Reads each such shard's first bytes.
bool newer_shards_in_step(const fs::path& root, const nlohmann::json& manifest, std::string_view dir);
// The `indexed_at` a shard file's head names: the writers put it first after the version, so
// the file's first bytes hold it; null when they do not (or the file cannot be read).
nlohmann::json shard_head_indexed_at(const fs::path& file);
// The `indexed_at` a writer put after the files map, read from the file's last bytes: the last
// `key` there followed by a JSON string (no string inside the map can hold the key with its
// quotes unescaped, and the map comes before it); null when the tail holds none. The keys:
// "\"indexed_at\":" for the compact files, "\n  \"indexed_at\": " for aoci.json.
nlohmann::json tail_indexed_at(const fs::path& file, std::string_view key);
// Every derived file of `doc`'s pass is there: all present, none out of step, and every shard
// either manifest lists present with its recorded size (stat only).
bool index_pass_complete(const fs::path& root, const nlohmann::json& doc);

// aoci.json's `indexed_at`, read from the file's end (through the file cache when the file is
// not in the form the writers give it); null when there is none.
nlohmann::json aoci_json_indexed_at(const fs::path& root);
// The cheap form for reports: both manifests (the chunk one when there is one) and aoci.json
// name the same pass.
bool manifests_of_one_pass(const fs::path& root);

// index_file_age_secs of .qyx/aoci.json.
std::uint64_t aoci_json_age_secs(const fs::path& root,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The names in .qyx/aoci.shards ending in ".json", but not "manifest.json", of regular files
// (following links), in ascending byte order; empty when the folder cannot be read.
std::vector<std::string> list_layer_shard_files(const fs::path& root);

}  // namespace qyx::index
