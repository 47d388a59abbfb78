// The layer shards of the code index: one compact shard per layer of the full index in
// .qyx/aoci.shards, and the manifest that describes them, written last.
#pragma once
#include <cstdint>
#include <set>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "index-core/index_files.hpp"

namespace qyx::index {

namespace fs = std::filesystem;

class EntryTexts;

// Where a call's time went, for benchmarks: nanoseconds per step and the shard bytes written.
// The shards are hashed as they are assembled, a few at once: assemble_ns holds both.
struct ShardWriteTimes {
  std::uint64_t assemble_ns = 0, read_ns = 0, write_ns = 0, clean_ns = 0, manifest_ns = 0;
  std::uint64_t bytes_written = 0;
};

// Removes what a shard writer's pass leaves behind in its folder: temporaries (*.tmp, also other
// writers') and *.json files not named in `current` (shards of layers that are gone), but never
// manifest.json. Only regular files: a link or a folder among them is neither followed nor
// removed. Failures are no error: the next pass tries again.
void clean_shard_folder(const fs::path& dir, const std::set<std::string>& current);

// Splits `doc.files` into one shard per layer (an entry's `layer` string, else "(root)"), each
// <shard_file_stem>.json holding {"version":2,"indexed_at":…,"layer":…,"files":{…}} with the
// entries compact and in ascending path order. A shard whose file already hashes the same is
// left in place. Then removes stray *.json (shards of vanished layers) and *.tmp regular files
// of the folder, writes manifest.json (mode, builder record with write_ms and total_ms added,
// layers, file_layers, stats) and drops the root's entry of the shard-manifest cache.
//
// Answers the manifest, or an error text: the folder's (ensure_index_dir), "shard <path>: …"
// for a shard that could not be written (later shards, the clean-up and the manifest are then
// left as they were), "manifest: …". The caller holds the project's index lock.
// `times`, when given, gets the figures added; with `texts`, each entry's text is taken from it.
std::expected<nlohmann::json, std::string> write_index_shards(const fs::path& root, const nlohmann::json& doc,
                                                              std::string_view mode, const nlohmann::json& builder,
                                                              ShardWriteTimes* times = nullptr,
                                                              EntryTexts* texts = nullptr);

// The layer shards of `doc` made ready to write, for a caller that makes them while it writes
// other files: the entries by layer and each shard's bytes and hash. It refers to `doc`'s
// entries, which stay as they are until it is written. With `texts`, each entry's text is
// taken from it; when every compact text of the entries is there already it is only read.
struct LayerShardsPlan {
  LayerGroups groups;
  std::vector<AssembledShard> shards;
  nlohmann::json file_layers;  // the manifest's
};
LayerShardsPlan plan_index_shards(const nlohmann::json& doc, EntryTexts* texts = nullptr);
// write_index_shards with the shards of plan_index_shards(doc, …).
std::expected<nlohmann::json, std::string> write_planned_index_shards(const fs::path& root, const nlohmann::json& doc,
                                                                      std::string_view mode,
                                                                      const nlohmann::json& builder,
                                                                      LayerShardsPlan plan);

}  // namespace qyx::index
