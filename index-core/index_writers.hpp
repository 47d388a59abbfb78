// The writers of the full index (aoci.json), the chunk store (chunks.json), the chunk shards
// (.qyx/chunks.shards) and the query cache (aoci.query.json). Each checks its folder
// (ensure_index_dir), replaces its file whole through write_file_atomic, so a reader sees the
// old file or the new one, and updates the file cache; a failure is the error text.
// The caller holds the project's index lock.
#pragma once
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

class EntryTexts;
class TextPieces;

// aoci.json, two-space pretty, keys in ascending byte order at every level.
std::expected<void, std::string> write_aoci_json(const fs::path& root, const nlohmann::json& doc);
// The same with the text already made (the client's update assembles it from kept pieces);
// `doc` is what the text holds, stored in the file cache.
std::expected<void, std::string> write_aoci_json_text(const fs::path& root, const TextPieces& text,
                                                      nlohmann::json doc);
// aoci.json's text with each entry's text taken from `texts` (the same bytes as write_aoci_json);
// it views those texts, so `texts` must stay unchanged while it is used.
TextPieces aoci_json_text(const nlohmann::json& doc, EntryTexts& texts);

// chunks.json, compact: {complete, files: the chunk map, indexed_at, version 1}. A build
// passes complete true; the client's update keeps the flag the file had.
std::expected<void, std::string> write_chunks_json(const fs::path& root, const nlohmann::json& chunk_map,
                                                   std::string_view indexed_at, bool complete);
// The same with the chunk sets' texts from `texts`; the map moves into the file cache.
std::expected<void, std::string> write_chunks_json(const fs::path& root, nlohmann::json&& chunk_map,
                                                   std::string_view indexed_at, bool complete, EntryTexts& texts);

// One shard per layer of the chunk map (layer_of_path of each path) in .qyx/chunks.shards:
// {"version":1,"indexed_at":…,"complete":…,"layer":…,"files":{…}} compact, `indexed_at` the id
// of the pass that wrote the shard, a large layer's in parts as the layer shards' (see
// kShardPartBytes); a file that already holds the same bytes (by hash) is left alone. Then
// manifest.json is written ({complete, full_index_at, indexed_at, layers with each file's
// indexed_at, stats, version 1}; no file's layer: it is the path's), and the folder's stray
// *.json and *.tmp regular files go. Answers the manifest, or the error of the
// folder, "chunk shard <path>: …" or "chunks manifest: …".
// With `texts`, each chunk set's text is taken from it.
std::expected<nlohmann::json, std::string> write_chunk_shards(const fs::path& root, const nlohmann::json& chunk_map,
                                                              std::string_view indexed_at, bool complete,
                                                              EntryTexts* texts = nullptr);
// An update's chunk shards: only the layers in `touched` are made from `chunk_map`, and of those
// only the parts whose members changed written, every other layer keeping its record of
// `old_manifest` and its files; the manifest keeps the
// old one's full_index_at (chunks.json is not rewritten by an update). `chunk_map` needs to hold
// only the members of the touched layers: the counts of the others come from their records.
std::expected<nlohmann::json, std::string> write_touched_chunk_shards(const fs::path& root, const nlohmann::json& chunk_map,
                                                                      std::string_view indexed_at, bool complete,
                                                                      const std::set<std::string, std::less<>>& touched,
                                                                      const nlohmann::json& old_manifest);

// The compact query form of a full index: {files, indexed_at, project, version 1}, each entry
// reduced to dependents, deps, doc, ext, imports, keywords, layer, path, symbols and
// symbols_detail (null where the full entry lacks one).
nlohmann::json build_query_cache(const nlohmann::json& doc);
std::expected<void, std::string> write_query_cache(const fs::path& root, const nlohmann::json& query_doc);
// The compact text of build_query_cache(doc), each reduced entry's text taken from `texts`
// (viewed, as aoci_json_text's).
TextPieces query_cache_text(const nlohmann::json& doc, EntryTexts& texts);
std::expected<void, std::string> write_query_cache_text(const fs::path& root, const TextPieces& text);

}  // namespace qyx::index
