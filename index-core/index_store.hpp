// The code index's status report. (The symbol lookups are in symbol_lookup.hpp; paths, the file cache,
// the writers, the index lock and the layer shards have files of their own, included here for
// the callers of this one.)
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
#include "index-core/index_lock.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/symbol_lookup.hpp"

namespace qyx::index {

namespace fs = std::filesystem;

// {state: absent|corrupt|building|degraded|ready, ready, dirty, age_secs}; only reads files.
// `now` is the clock the age is measured against.
nlohmann::json index_status_report(const fs::path& root,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qyx::index
