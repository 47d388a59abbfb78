// The compact edge table of the code index: beside each layer's shard in .qyx/aoci.shards, a
// small text file of that layer's files with what the module graph and the project map read of
// each entry (its layer, how many symbols, imports, deps and dependents it holds, and its deps
// and dependents), named in the layer's manifest record. A reader of the whole project's edges
// reads the manifest and these files, not a whole-index document; the shard writers make them
// with the shards, before the manifest that names them.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// The keys of a layer's manifest record that name its edge file and its fnv1a64_hex.
inline constexpr const char* kEdgeFileKey = "edge_file";
inline constexpr const char* kEdgeHashKey = "edge_hash";

// Whether a name in the shard folder is an edge file's (<stem>.<hash8>.dep).
bool is_edge_file_name(std::string_view name);

// The text of one layer's file, its members in path order: a head line, the layer, then per file
// "F<path>\t<its entry's layer as compact JSON, empty when it has none>\t<symbols_detail>\t
// <imports>\t<deps>\t<dependents>" (the sizes of those arrays, 0 for what is no array), and after
// it "D<dep>" per text element of deps and "R<dependent>" per text element of dependents, in
// order. Tabs, line feeds and backslashes in a path are written \t, \n and \\.
std::string edge_file_text(std::string_view layer, const std::vector<nlohmann::json::const_iterator>& members);

// Makes the edge file of every layer of `layers` (each with its members in path order) in the
// shard folder `dir`, those not there with the same bytes as one batch, and names each in its
// record of `records` (added to `names`, the files the folder keeps). The error of a write.
std::expected<void, std::string> write_edge_files(
    const fs::path& dir, const std::map<std::string, std::vector<nlohmann::json::const_iterator>>& layers,
    nlohmann::json& records, std::set<std::string>& names);

// One edge file read back. The views lead into the text and `unescaped`, which the value owns.
struct EdgeFileRows {
  struct File {
    std::string_view path, layer;  // layer: its compact JSON, empty when the entry has none
    std::uint64_t detail = 0, imports = 0, deps = 0, dependents = 0;
    std::uint32_t deps_first = 0, deps_end = 0, dependents_first = 0, dependents_end = 0;  // of `links`
  };
  std::unique_ptr<const std::string> text;
  std::deque<std::string> unescaped;
  std::vector<File> files;
  std::vector<std::string_view> links;
};
// The file when it is there whole (its fnv1a64_hex is `hash`) and in the form above.
std::optional<EdgeFileRows> read_edge_file(const fs::path& file, std::string_view hash);

// The edges of a whole project, read from the edge files its layer manifest names.
struct ProjectEdges {
  std::vector<EdgeFileRows> layers;
  std::vector<const EdgeFileRows::File*> files;  // every file, in ascending byte order of path
  // The file of that path; null when there is none.
  const EdgeFileRows::File* find(std::string_view path) const;
  // The text elements of its deps or dependents.
  std::vector<std::string_view> deps(const EdgeFileRows::File& f) const;
  std::vector<std::string_view> dependents(const EdgeFileRows::File& f) const;
};
// The project's edges when the layer shards hold what aoci.json (with the newer shards laid over
// it) would answer (see shards_hold_document) and every layer's record names an edge file that
// is there whole; null otherwise, and the reader reads the document. Kept for the manifest's and
// aoci.json's stamps: the readers of a process share one table.
std::shared_ptr<const ProjectEdges> project_edges(const fs::path& root);

// What query_index does before it answers (builds a missing index, takes in the files the dirty
// marker names and the folders whose time moved, starts the check of an old index), for a reader
// that walks the index after it: asked of one layer the manifest names, so that no view of the
// whole index is prepared for an answer the reader does not use (the whole index's query when
// there is no such layer). The query's error.
std::expected<void, std::string> refresh_index_before_read(const fs::path& root);

}  // namespace qyx::index
