// Reading the text chunks of indexed files from chunks.json or the chunk shards, for a list of
// files, one layer or the whole project. Every reply is a JSON object that says in `ok` and
// `state` ("absent", "partial", "corrupt_shard") when nothing could be read; nothing here fails
// or writes, and no lock is taken. A limit of 0 counts as 1. Safe from any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// Each path trimmed, "\" turned into "/", leading "./" removed (repeatedly); empty ones dropped.
std::vector<std::string> normalize_path_list(const std::vector<std::string>& paths);

// Reply chunks {file, line, text} of a chunk store's or shard's `files` object, in ascending
// path order and stored chunk order, at most `limit`; with a filter only the paths in it.
nlohmann::json chunk_to_json(const nlohmann::json& files, std::uint64_t limit,
                             const std::set<std::string>* filter = nullptr);

// The files of the layer's chunk shard: those the manifest's record names for it (every part's,
// or the one file of a layer without parts; plain file names only), else <shard_file_stem>.json
// when that is a regular file; nothing otherwise. With `holding`, only the parts whose path
// range holds one of those paths.
std::optional<std::vector<fs::path>> read_chunk_shard(const fs::path& root, const std::string& layer,
                                                      const std::set<std::string>* holding = nullptr);

// All chunks: from chunks.json when it loads, else from every shard of the chunk manifest.
nlohmann::json read_chunk_shards(const fs::path& root, std::uint64_t limit);
// The chunks of the given files (only the shards of their layers are read).
nlohmann::json read_chunks_for_files(const fs::path& root, const std::vector<std::string>& files, std::uint64_t limit);
// The chunks of one layer (trimmed; empty reads all chunks).
nlohmann::json read_chunks_for_layer(const fs::path& root, const std::string& layer, std::uint64_t limit);

}  // namespace qyx::index
