// The process-wide cache of the index's parsed JSON files: six caches (aoci.json, chunks.json,
// aoci.query.json, the two shard manifests, and any other file by path), each a map behind its
// own mutex, and two shared counters of hits and misses. Every read of an index JSON file goes
// through a loader here.
//
// A cached value is served while the file's stamp (modification time in ns, size, inode,
// device) is the one it was read under; there is no expiry by time. Loaders hand out shared
// immutable values: callers copy what they change. Null means no usable file (missing,
// unreadable, not JSON, nested deeper than core::parse_json's limit, or the literal null).
//
// All functions are safe from any thread; the caches, their mutexes and the counters are never
// destroyed, so watcher threads may use them while the process ends.
#pragma once
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

using JsonValue = std::shared_ptr<const nlohmann::json>;

// The current full index, chunk store and query cache: the file, or, when its manifest says
// newer shards lie over it (an update since the last full pass), the document with their
// entries (see index_overlay.hpp), kept under the stamps of the file and the manifest.
// Keyed by the root's text; at most 9 entries each (a tenth empties the cache). A broken file
// is cached as null until it changes.
JsonValue load_aoci_json(const fs::path& root);
JsonValue load_chunks_json(const fs::path& root);
JsonValue load_query_cache_json(const fs::path& root);
// The files alone, as the last full pass wrote them.
JsonValue load_aoci_json_file(const fs::path& root);
JsonValue load_chunks_json_file(const fs::path& root);
JsonValue load_query_cache_json_file(const fs::path& root);
// Keyed by the root's text; at most 9 entries each. A broken file (or the literal null) is not
// stored, so every load of it counts a miss.
JsonValue load_shards_manifest(const fs::path& root);
JsonValue load_chunk_shards_manifest(const fs::path& root);
// Any other file (layer shards, chunk shards), keyed by the path's text; at most 33 entries.
// Broken files are not stored.
JsonValue load_json_file_cached(const fs::path& file);

// Counts one lookup of another cache of the index (the query engine's prepared views) into the
// shared `hits` or `misses`.
void count_cache_lookup(bool hit);

// {entries, hits, misses, version 2}: entries of all caches but the chunk-shard manifest's.
nlohmann::json cache_stats_json();

// The per-project caches, for the writers' invalidations.
enum class IndexJsonCache { aoci, chunks, query_cache, shards_manifest, chunk_shards_manifest };

// The value the cache holds for `root` now, whatever the file's stamp; null when none. Reads no
// file: a writer about to replace the file takes the old value out of the way with it.
JsonValue cached_json(IndexJsonCache cache, const fs::path& root);
// After the writer replaced the cache's file for `root` with `doc`: the root's entry goes, and
// `doc` is stored under the file's new stamp, so the next load is a hit without reading it.
void store_written_json(IndexJsonCache cache, const fs::path& root, nlohmann::json doc);
// What the loader of the aoci, chunks or query cache would answer from memory now: the current
// document kept for the files as they are, else the file's own document when it is kept under
// the file's stamp (which a manifest may since have laid shards over); null when neither is
// kept. Reads no file.
JsonValue cached_current_json(IndexJsonCache cache, const fs::path& root);
// After an update wrote the shards and manifest that make `doc` the current document of the
// aoci, chunks or query cache (its file left as it was): `doc` is kept under the stamps of
// that file and the manifest, so the next load is a hit.
void store_current_json(IndexJsonCache cache, const fs::path& root, nlohmann::json doc);
// After the writer replaced the cache's file for `root`: the root's entry goes.
void forget_cached_json(IndexJsonCache cache, const fs::path& root);
// For a writer about to replace the cache's file for `root`, which holds `held` (a value this
// cache gave out): the root's entry goes, and when no one else holds the value any more, it is
// handed over (`held` emptied) for the writer to change in place instead of copying it whole.
// Nothing when others still hold it: the writer copies it. After a failed write the file is
// read again on the next load, so no changed value is ever served for the old file.
std::shared_ptr<nlohmann::json> take_cached_json(IndexJsonCache cache, const fs::path& root, JsonValue& held);

namespace testing {
// Empties every cache and sets both counters to 0.
void reset_json_file_cache();
}  // namespace testing

}  // namespace qyx::index
