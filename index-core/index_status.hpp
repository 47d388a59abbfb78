// The status report of a project's code index: which form the index is stored in (layer shards
// with a manifest, the single aoci.json, a broken aoci.json, nothing), whether it is ready for
// queries, and the figures behind that. Layer shards are examined by metadata alone. Only
// reads; takes no lock; never fails. Safe from any thread.
#pragma once
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// Always `ok` true and `cache` = cache_stats_json(). `state`:
// - "ready" | "degraded" | "building" (source "manifest", with `shard_health`) when the layer
//   shard manifest has a `layers` object and an unsigned `index_version` of at least 2. Each
//   shard file (every part of a layer of parts) is checked by its size, a part also by the
//   pass its head names; one missing, of another size or of another pass than its record says
//   makes it "degraded" (needs_repair);
// - else, with aoci.json a regular file, "ready" | "building" (source "legacy",
//   needs_migration true), or "corrupt" when neither the query cache's nor aoci.json's entries
//   can be read;
// - else "absent".
// `ready` is state == "ready"; `dirty` whether the dirty marker is a file (always true when
// corrupt); `age_secs` the age of the manifest or of aoci.json measured against `now` (0 when
// absent).
nlohmann::json index_status_report(const fs::path& root,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qyx::index
