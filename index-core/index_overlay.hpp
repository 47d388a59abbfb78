// The whole-index files as readers see them after updates. An update rewrites only the shards
// it touched and the two manifests; aoci.json, chunks.json and aoci.query.json stay as the last
// full pass wrote them (the manifests' `full_index_at`) until the next build or repair. A shard
// whose `indexed_at` differs from that id is newer than them: its entries replace theirs. Of a
// layer of parts, each part is judged by its own id: the members in the ranges of the older
// parts are the base's, the newer parts hold the rest.
// These functions make that current document from a file and its manifest; the file cache's
// loaders call them (load_aoci_json and the others answer the current document).
#pragma once
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// Whether `manifest` says its shards lie over `base` (its full_index_at is base's indexed_at)
// and some are newer (its own indexed_at is another pass).
bool overlay_applies(const nlohmann::json& base, const nlohmann::json& manifest);

// The current document made from `base` and the newer shards `manifest` lists; null when no
// overlay applies, or when a newer shard is missing, broken or not of the pass the manifest
// names for it (a writer stopped between a shard and the manifest): the caller then serves
// `base` as it is, and the health check reports the files as not of one pass.
// aoci.json over the layer shards: their entries, the layers and stats recounted, the
// manifest's indexed_at.
std::shared_ptr<nlohmann::json> overlay_full_index(const fs::path& root, const nlohmann::json& base,
                                                   const nlohmann::json& manifest);
// chunks.json over the chunk shards (their chunk sets, the manifest's complete flag).
std::shared_ptr<nlohmann::json> overlay_chunks(const fs::path& root, const nlohmann::json& base,
                                               const nlohmann::json& chunk_manifest);
// aoci.query.json over the layer shards (the reduced entries of theirs).
std::shared_ptr<nlohmann::json> overlay_query_cache(const fs::path& root, const nlohmann::json& base,
                                                    const nlohmann::json& manifest);

// The same brought up to date from `doc`, the current document made under `old_manifest` and
// held by the caller alone (changed in place): only the layers whose records differ between the
// two manifests are read. Null when that cannot be done (the manifests lie over another full
// pass, do not name their layers by path, or a shard cannot be taken): the caller then makes the
// document from the file.
std::shared_ptr<nlohmann::json> overlay_full_index_delta(const fs::path& root, std::shared_ptr<nlohmann::json> doc,
                                                         const nlohmann::json& old_manifest,
                                                         const nlohmann::json& manifest);
std::shared_ptr<nlohmann::json> overlay_chunks_delta(const fs::path& root, std::shared_ptr<nlohmann::json> doc,
                                                     const nlohmann::json& old_manifest,
                                                     const nlohmann::json& chunk_manifest);
std::shared_ptr<nlohmann::json> overlay_query_cache_delta(const fs::path& root, std::shared_ptr<nlohmann::json> doc,
                                                          const nlohmann::json& old_manifest,
                                                          const nlohmann::json& manifest);

}  // namespace qyx::index
