// The code index's symbol lookup. (Paths, the file cache, the writers, the
// index lock and the layer shards have files of their own, included here for the callers of
// this one.)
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

namespace qyx::index {

namespace fs = std::filesystem;

// Symbols whose lower-cased name contains the trimmed, lower-cased query, in file order, at
// most `limit` (at least 1): {ok true, source "aoci", symbols, truncated}, or {error, ok false,
// state} when there is no index, a file is newer than it, or it holds no symbols_detail.
nlohmann::json lookup_symbols_detail(std::string_view root, std::string_view query, std::size_t limit);

}  // namespace qyx::index
