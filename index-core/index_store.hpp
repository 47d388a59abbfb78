// The code index's writers of the full index, chunk store, chunk shards and query cache, the
// index lock, the status report and the symbol lookup. (Paths, the file cache and the layer
// shards have files of their own, included here for the callers of this one.)
//
// Stand-in: the simplest form of these functions that the client's incremental update, watcher
// and symbol queries need. The library's own storage and query code replaces each function
// under its name; callers rely only on what the comments here say.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "index-core/index_files.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/shard_writer.hpp"

namespace qyx::index {

namespace fs = std::filesystem;

// Each writer checks its folder (ensure_index_dir), replaces its file whole (write_file_atomic),
// updates the file cache and answers the error text of a file it could not write.
//
// aoci.json, pretty: the top-level keys version, project, indexed_at, stats, layers, files
// first, in that order, then any others.
std::expected<void, std::string> write_aoci_json(const fs::path& root, const nlohmann::json& doc);
// chunks.json: {version 1, indexed_at, complete, files: the chunk map}.
std::expected<void, std::string> write_chunks_json(const fs::path& root, const nlohmann::json& chunk_map,
                                                   std::string_view indexed_at, bool complete);
// One shard per layer in .qyx/chunks.shards and its manifest.json; answers the manifest, whose
// `layers` object has one key per shard.
std::expected<nlohmann::json, std::string> write_chunk_shards(const fs::path& root, const nlohmann::json& chunk_map,
                                                              std::string_view indexed_at, bool complete);
// The compact document of aoci.query.json: per file its layer and symbols_detail.
nlohmann::json build_query_cache(const nlohmann::json& doc);
std::expected<void, std::string> write_query_cache(const fs::path& root, const nlohmann::json& query_doc);
// Creates .qyx/index.lock exclusively (the pid and a line feed in it): up to 100 attempts, 50 ms
// apart while another holder keeps it fresh; a lock whose time is 31 s old or more is stale and
// taken over. Nothing when it could not be had. The holder deletes the file to release it.
std::optional<fs::path> acquire_index_lock(const fs::path& root);
// Deletes an obtained lock file when the holder's scope ends, on every way out.
class IndexLockRelease {
 public:
  explicit IndexLockRelease(fs::path lock) : lock_(std::move(lock)) {}
  IndexLockRelease(const IndexLockRelease&) = delete;
  IndexLockRelease& operator=(const IndexLockRelease&) = delete;
  ~IndexLockRelease() {
    std::error_code ec;
    fs::remove(lock_, ec);
  }

 private:
  fs::path lock_;
};

// {state: absent|corrupt|building|degraded|ready, ready, dirty, age_secs}; only reads files.
// `now` is the clock the age is measured against.
nlohmann::json index_status_report(const fs::path& root,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Symbols whose lower-cased name contains the trimmed, lower-cased query, in file order, at
// most `limit` (at least 1): {ok true, source "aoci", symbols, truncated}, or {error, ok false,
// state} when there is no index, a file is newer than it, or it holds no symbols_detail.
nlohmann::json lookup_symbols_detail(std::string_view root, std::string_view query, std::size_t limit);

}  // namespace qyx::index
