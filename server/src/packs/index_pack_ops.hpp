// The code-index operations of the pack tools that change or read the index's shards: shard
// verification, shard repair and chunk reading, behind one process-wide seam. The defaults are
// the index library's own functions; tests install their own.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace qyx::packs {

struct IndexPackOps {
  std::function<nlohmann::json(const std::string& root)> verify_shards;
  std::function<std::expected<nlohmann::json, std::string>(const std::string& root)> repair_shards;
  std::function<nlohmann::json(const std::string& root, const std::vector<std::string>& files, std::uint64_t limit)>
      chunks_for_files;
  std::function<nlohmann::json(const std::string& root, const std::string& layer, std::uint64_t limit)> chunks_for_layer;
};

// The operations in force, every member set.
IndexPackOps index_pack_ops();
// Replaces the installed operations (empty members take the defaults) and returns the ones
// before. Thread-safe.
IndexPackOps install_index_pack_ops(IndexPackOps ops);

}  // namespace qyx::packs
