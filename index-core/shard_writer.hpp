// The layer shards of the code index: one compact shard per layer of the full index in
// .qyx/aoci.shards, and the manifest that describes them, written last.
#pragma once
#include <cstdint>
#include <map>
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
// writers') and *.json files not named in `current` (shards of layers that are gone, parts
// replaced), but never manifest.json. A writer calls it once its manifest is written: until
// then the manifest before may name any of them. Only regular files: a link or a folder among them is neither followed nor
// removed. Failures are no error: the next pass tries again.
void clean_shard_folder(const fs::path& dir, const std::set<std::string>& current);

// Splits `doc.files` into one shard per layer (an entry's `layer` string, else "(root)"), each
// <shard_file_stem>.json holding {"version":2,"indexed_at":…,"layer":…,"files":{…}} with the
// entries compact and in ascending path order, or, for a large layer, in parts of it (see
// kShardPartBytes: <stem>.<part>.<hash>.json, "part":N in the head); its `indexed_at` is the id
// of the pass that wrote it (doc's). A file that already hashes the same is left in place.
// Then writes manifest.json (mode, builder record with write_ms and total_ms added,
// full_index_at, layers with each file's indexed_at, stats), drops the root's entry of the
// shard-manifest cache and, the manifest written, removes stray *.json (shards of vanished
// layers, parts replaced) and *.tmp regular files of the folder.
// The manifest names no file's layer: a reader takes it from the entry (layer_of_path for
// every entry the index makes).
//
// Answers the manifest, or an error text: the folder's (ensure_index_dir), "shard <path>: …"
// for a shard file that could not be written (later ones, the manifest and the clean-up are
// then left as they were), "manifest: …". The caller holds the project's index lock.
// `times`, when given, gets the figures added; with `texts`, each entry's text is taken from it.
std::expected<nlohmann::json, std::string> write_index_shards(const fs::path& root, const nlohmann::json& doc,
                                                              std::string_view mode, const nlohmann::json& builder,
                                                              ShardWriteTimes* times = nullptr,
                                                              EntryTexts* texts = nullptr);

// An update's shards: only the layers in `touched` (their members in `doc`) are made, and of
// those only the parts whose members changed are written (a layer of parts keeps its cut
// points); every other layer keeps its record of `old_manifest` (the manifest as the update
// found it) and its files as they are, and a touched layer left without members loses both. The
// manifest keeps the old one's full_index_at and layers_by_path: aoci.json, chunks.json and
// aoci.query.json are not rewritten by an update. With layers_by_path, a layer's members are
// found by their paths (group_layers), else by a walk over every entry. Errors and times as
// write_index_shards'.
std::expected<nlohmann::json, std::string> write_touched_index_shards(const fs::path& root, const nlohmann::json& doc,
                                                                      const std::set<std::string, std::less<>>& touched,
                                                                      const nlohmann::json& old_manifest,
                                                                      const nlohmann::json& builder,
                                                                      ShardWriteTimes* times = nullptr);

// The layer shards of `doc` made ready to write, for a caller that makes them while it writes
// other files: the entries by layer and each layer's members as text (cut into parts when
// written). It refers to `doc`'s
// entries, which stay as they are until it is written. With `texts`, each entry's text is
// taken from it; when every compact text of the entries is there already it is only read.
struct LayerShardsPlan {
  LayerGroups groups;
  std::vector<AssembledShard> shards;
  // Every entry's layer is its path's (layer_of_path): the manifest says so, and an update then
  // finds a layer's members by their paths alone.
  bool layers_by_path = true;
  // Each layer's token file, made with the plan (token_files_of).
  std::map<std::string, std::string, std::less<>> token_files;
};
LayerShardsPlan plan_index_shards(const nlohmann::json& doc, EntryTexts* texts = nullptr);
// write_index_shards with the shards of plan_index_shards(doc, …).
std::expected<nlohmann::json, std::string> write_planned_index_shards(const fs::path& root, const nlohmann::json& doc,
                                                                      std::string_view mode,
                                                                      const nlohmann::json& builder,
                                                                      LayerShardsPlan plan);

}  // namespace qyx::index
