// The code index as the tier-2 tools reach it: one seam of four operations, process-wide, so
// tests can force a reply. The defaults run on the index files in the project's .qyx folder.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace qyx::tier2 {

using IndexReply = std::expected<nlohmann::json, std::string>;

struct IndexOps {
  // (project, force) -> the build's summary or its failure text.
  std::function<IndexReply(const std::string& root, bool force)> build_index;
  // (project, query, layer or "" for all, candidates) -> {"results": [{path, score, ...}], ...}.
  std::function<IndexReply(const std::string& root, const std::string& query, const std::string& layer,
                           std::size_t candidates)>
      query_index;
  // (project, module path, direction, depth 1..6) -> {"nodes": [{path, ...}], "edges": [{from, to,
  // kind}], ...} (index::module_graph).
  std::function<IndexReply(const std::string& root, const std::string& target, const std::string& direction,
                           std::size_t depth)>
      module_graph;
  // (project) -> the health report; carries `indexed_at` when the index exists.
  std::function<nlohmann::json(const std::string& root)> check_index_health;
};

// The operations in force, every member set (defaults where nothing was installed).
IndexOps index_ops();
// Replaces the installed operations (empty members take the defaults) and returns the ones
// before. Thread-safe.
IndexOps install_index_ops(IndexOps ops);

// The defaults.
IndexReply default_build_index(const std::string& root, bool force);
IndexReply default_query_index(const std::string& root, const std::string& query, const std::string& layer,
                               std::size_t candidates);
IndexReply default_module_graph(const std::string& root, const std::string& target, const std::string& direction,
                                std::size_t depth);
nlohmann::json default_check_index_health(const std::string& root);

}  // namespace qyx::tier2
