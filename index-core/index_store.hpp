// The code index's read side in one include for its callers: paths, the file cache, the writers,
// the index lock, the layer shards, the symbol lookups and the status report each have files of
// their own.
#pragma once
#include "index-core/index_files.hpp"
#include "index-core/index_lock.hpp"
#include "index-core/index_status.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/symbol_lookup.hpp"
