// Where the code index's files lie in a project's .qyx folder, the names of the layer shards,
// and the two ways every index file is put on disk: the folder check and the atomic write.
#pragma once
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/fs.hpp"
#include "index-core/entry_texts.hpp"

namespace qyx::index {

namespace fs = std::filesystem;

// <root>/.qyx and the files in it. These only join path parts; they touch no file.
fs::path qyx_dir(const fs::path& root);
fs::path aoci_json_path(const fs::path& root);
fs::path chunks_json_path(const fs::path& root);
fs::path query_cache_path(const fs::path& root);
fs::path index_lock_path(const fs::path& root);
// <root>/.qyx/aoci.shards/manifest.json
fs::path index_shards_manifest_path(const fs::path& root);
// <root>/.qyx/chunks.shards/manifest.json
fs::path chunk_shards_manifest_path(const fs::path& root);

// The two shard folders below .qyx.
inline constexpr std::string_view kLayerShardsDir = "aoci.shards";
inline constexpr std::string_view kChunkShardsDir = "chunks.shards";

// Versions written into the files: a layer shard's own `version`, the manifest's `version` and
// its `index_version` (the version of the layer shards it describes).
inline constexpr int kLayerShardVersion = 2;
inline constexpr int kShardManifestVersion = 1;

// The layer an entry's shard belongs to: its `layer` when that is a string, else "(root)".
// (The full index's `layers` count such an entry under the empty name instead; the two files
// disagree on purpose, as readers of both expect.)
std::string shard_layer_of(const nlohmann::json& entry);

// The file stem of a layer's shard (the file is stem + ".json"): each letter or digit of any
// script and each '_' is kept, every other character becomes one '-'; when that changed the
// name, a '-' and the first 8 hex digits of the name's FNV-1a follow. The empty name is
// "all-cbf29ce4". So "core" -> core, "src/ui" -> src-ui-34ab3155, "(root)" -> -root--139331c8.
std::string shard_file_stem(std::string_view layer);

// Makes sure `<root>/.qyx` (and, when `sub` is given, `<root>/.qyx/<sub>`) is a real folder,
// creating what is missing (the root and its ancestors too); answers that folder. A `.qyx` or
// `sub` that exists as a symbolic link is refused ("AOCI: .qyx не является папкой") and
// nothing is created through it: the writers would otherwise write or delete files wherever
// the link points. Any other failure answers the system's error text. Every writer of an index
// file calls this first. The root itself may be a link.
std::expected<fs::path, std::string> ensure_index_dir(const fs::path& root, std::string_view sub = {});

// Replaces `path` with `bytes` through core::write_atomic (mode 0644: the index is read by the
// user's other programs too), so a reader in any process sees the old file or the new one,
// whole. The parent folder is created when missing; check it with ensure_index_dir first.
std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes);
// The same with the bytes given in pieces, in order.
std::expected<void, std::string> write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces);
// The same, for a writer that already knows fnv1a64_hex of `bytes`: the hash is remembered with
// the new file's stamp, for written_file_hash.
std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   const std::string& hash);
// The shards of one folder written as one batch (core::AtomicBatch, mode 0644, the same rename
// points as write_file_atomic): their data synced side by side and the folder once, instead of
// two syncs a shard one after another. add() takes
// the bytes with their fnv1a64_hex; after commit() every hash is remembered as write_file_atomic
// remembers it.
class ShardBatch {
 public:
  explicit ShardBatch(const fs::path& dir);
  std::expected<void, std::string> add(const std::string& name, std::string_view bytes, std::string hash);
  std::expected<void, std::string> commit();
  const fs::path& failed() const { return batch_.failed(); }

 private:
  fs::path dir_;
  core::AtomicBatch batch_;
  std::vector<std::pair<std::string, std::pair<std::string, std::uint64_t>>> added_;  // name, hash and size
};

// One layer's shard of a shard writer's pass: its layer and members (iterators of a map that
// stays unchanged meanwhile), their kept texts (one per member, or none), a count the writer
// adds up, and, once assembled, the members as the files map holds them (`"path":value` each,
// a ',' between them) with the offset where each ends in that text.
struct AssembledShard {
  const std::string* layer = nullptr;
  const std::vector<nlohmann::json::const_iterator>* members = nullptr;
  std::vector<std::string_view> texts;
  std::uint64_t count = 0;
  std::string body;
  std::vector<std::size_t> ends;
};
// The members of a files map grouped by layer for a shard writer: each layer's members in the
// map's order, and every member in the map's order with its layer's name (a key of `layers`).
struct LayerGroups {
  std::map<std::string, std::vector<nlohmann::json::const_iterator>> layers;
  std::vector<std::pair<nlohmann::json::const_iterator, const std::string*>> members;
};
// `layer_of(path, value)` names each member's layer; the names are found a few members at once
// (it only reads). A map that is not an object has no members.
LayerGroups group_by_layer(const nlohmann::json& files,
                           const std::function<std::string(const std::string& path, const nlohmann::json& value)>& layer_of);
// {path: layer name} of every member, as a shard manifest's file_layers.
nlohmann::json file_layers_json(const LayerGroups& groups);
// The members of the named layers only, grouped as group_by_layer does (an update rewrites the
// shards of the layers it touched): of the paths that lie in a layer by their first part
// (layer_of_path), those `layer_of` puts there. Walks only those paths, not the whole map: the
// caller makes sure no other member is of the layer (count_layer_by_path against the shard's
// manifest record; every entry the index makes has its path's layer).
LayerGroups group_layers(const nlohmann::json& files, const std::set<std::string, std::less<>>& only,
                         const std::function<std::string_view(const std::string& path, const nlohmann::json& value)>& layer_of);
// How many members group_layers would take for `layer`.
std::uint64_t count_layer_by_path(const nlohmann::json& files, const std::string& layer,
                                  const std::function<std::string_view(const std::string& path, const nlohmann::json& value)>& layer_of);

// A shard manifest's own records of a pass: its `layers` object (each record with the
// `indexed_at` of the pass that wrote that shard), the pass's id (`indexed_at`) and
// `full_index_at`, the id of the whole-index files (aoci.json, chunks.json, aoci.query.json)
// the shards lie over. A shard whose id differs from full_index_at is newer than those files:
// readers take its entries from the shard (see index_overlay.hpp). A manifest of the form before
// these fields names one pass for everything: full_index_at and each shard's id are its
// indexed_at.
nlohmann::json full_index_at_of(const nlohmann::json& manifest);
nlohmann::json shard_indexed_at_of(const nlohmann::json& manifest, const nlohmann::json& record);
// The layer records of an update's manifest: those of `old_manifest` for every layer not in
// `touched` (each with its shard's id, which a record of the form before takes from its
// manifest), and `rewritten`, the new records of the layers it wrote (a touched layer without
// members has none); the names of the folder's files (every part) go into `names` for
// clean_shard_folder.
nlohmann::json merged_layer_records(const nlohmann::json& old_manifest, nlohmann::json rewritten,
                                    const std::set<std::string, std::less<>>& touched,
                                    std::set<std::string>& names);
// The names of the files (every part's, and each layer's symbol file) that the layer records
// name, into `names`.
void add_shard_names(const nlohmann::json& layers, std::set<std::string>& names);

// The shards of `layers` (each layer's members in order), with the members' texts in `form` of
// `texts` (none without) and `count_of` of each member added up. The texts are looked up on the
// calling thread (a text made on first use changes `texts`), the counts a few shards at once.
std::vector<AssembledShard> shards_to_assemble(
    const std::map<std::string, std::vector<nlohmann::json::const_iterator>>& layers, EntryTexts* texts,
    EntryTexts::Form form, const std::function<std::uint64_t(const nlohmann::json&)>& count_of);
// Fills every shard's body, a few shards at once (the threads are joined before it returns).
void assemble_shards(std::vector<AssembledShard>& shards);

// A large layer's shard is split into parts, each a file of its own: a part closes once it
// holds kShardPartBytes of members, cut only between members in ascending path order (one
// member never spans two), so that an edit rewrites one part of the layer, not all of it. An
// update keeps the parts' cut points: a member goes to the part whose range it falls in, a
// part is cut again only when it grows past twice the bound, and one left with less than a
// quarter of it joins its neighbour. A layer of one part is written as before parts: one file,
// <stem>.json, and a record naming it. A layer of parts has a record with its totals and a
// `parts` array in path order: {bytes, first, hash, indexed_at (the pass that wrote the part),
// last, part (its number, kept while the part lives), shard}, each file <stem>.<part>.<hash>.json
// (the first 8 hex digits of its hash): a rewritten part is a new file, so the one the last
// manifest names stays whole until the next manifest names its replacement.
inline constexpr std::size_t kShardPartBytes = 64 * 1024;

// The files of a layer's shard as its manifest record names them: the objects of its `parts`
// array, or the record itself, the one file of a small layer or of the form before parts.
std::vector<const nlohmann::json*> shard_parts(const nlohmann::json& record);
// The part of `record` whose path range (first to last) holds `path`, the record itself when it
// has no parts; null when none does.
const nlohmann::json* shard_part_holding(const nlohmann::json& record, std::string_view path);
// Whether `path` lies in the part's range; a record without one (of a layer of one file) holds
// every path of its layer.
bool part_range_holds(const nlohmann::json& part, std::string_view path);

// What a reader keeps of the whole-index file's members of one layer under a manifest: all of
// them (no file of the layer is newer than that file), or those in the path ranges of its parts
// that are not (each part of a pass holds the members of its range the file has); with `all`
// false and no ranges, none.
struct KeptOfLayer {
  bool all = true;
  std::vector<const nlohmann::json*> older_parts;
  bool holds(std::string_view path) const {
    if (all) return true;
    for (const nlohmann::json* part : older_parts)
      if (part_range_holds(*part, path)) return true;
    return false;
  }
};

// Sorts the parts of every layer of `manifest` under its full pass: those of that pass go into
// the layer's record in `kept` as its older parts; each newer one clears the record's `all` and
// goes to `newer(layer, part, its pass id)`. False as soon as `newer` answers false.
bool sort_layer_parts(const nlohmann::json& manifest, std::map<std::string, KeptOfLayer, std::less<>>& kept,
                      const std::function<bool(const std::string& layer, const nlohmann::json& part,
                                               const nlohmann::json& at)>& newer);

// How a writer's shard files begin: the text before the files map, for the pass whose id is
// `indexed_at_json` (a JSON text), the layer and, in a layer of parts, the part's number.
using ShardHead = std::function<std::string(const std::string& indexed_at_json, const std::string& layer,
                                            std::optional<std::uint64_t> part)>;
struct ShardFolderWrite {
  std::string_view error_label;  // "shard <path>: …", "chunk shard <path>: …"
  std::string_view count_key;    // the record's name for AssembledShard::count
  ShardHead head;
  bool fault_points = false;     // index.shard.write.pre before each file, .post after the batch
};
// What write_shard_files did: the layers' manifest records, the names of their files, and the
// figures (bytes written, files written and left as they were, ns of reading and writing).
struct ShardFolderPass {
  nlohmann::json records = nlohmann::json::object();
  std::uint64_t written = 0, reused = 0, bytes_written = 0, read_ns = 0, write_ns = 0;
};
// Cuts each of `made` (assembled) into its parts, with the cut points of its record in
// `old_layers` (an update's manifest before it; null for a full pass), and writes every file
// that changed as one ShardBatch; a part whose members are as its old record's is left in place
// with that record (its file checked by hash). The pass's `indexed_at` heads every written file.
std::expected<ShardFolderPass, std::string> write_shard_files(const fs::path& dir, std::vector<AssembledShard>& made,
                                                              const nlohmann::json& indexed_at,
                                                              const nlohmann::json* old_layers,
                                                              const ShardFolderWrite& how);

// The threads of the index's in-call parallel steps (the extraction, the entry texts, the
// shards): QYX_INDEX_WORKERS (1 to 16) when set, else core::few_workers().
std::size_t index_workers();

// A stat result's modification time in nanoseconds since 1970, as the index's stamps and folder
// records keep it.
std::int64_t stat_mtime_ns(const struct stat& st);

// Nanoseconds (milliseconds) from `t` until now, for the figures of a call's steps.
std::uint64_t ns_since(std::chrono::steady_clock::time_point t);
std::uint64_t ms_since(std::chrono::steady_clock::time_point t);

// fnv1a64_hex of the file's bytes, nothing when it cannot be read. A file this process wrote
// through write_file_atomic with a hash is not read again while it keeps the stamp it had then
// (modification time in ns, size, inode, device; a replacement by anyone has a new inode): a
// shard writer compares its new bytes with its own last shard without reading it back.
std::optional<std::string> file_hash_of(const fs::path& path);

}  // namespace qyx::index
