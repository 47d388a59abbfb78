#include "tier2/index_ops.hpp"

#include <mutex>
#include <utility>

#include "index-core/index_build.hpp"
#include "index-core/index_health.hpp"
#include "index-core/module_graph.hpp"
#include "index-core/query_engine.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

struct Installed {
  std::mutex mu;
  IndexOps ops;
};

Installed& installed() {
  static Installed i;
  return i;
}

IndexOps with_defaults(IndexOps ops) {
  if (!ops.build_index) ops.build_index = default_build_index;
  if (!ops.query_index) ops.query_index = default_query_index;
  if (!ops.module_graph) ops.module_graph = default_module_graph;
  if (!ops.check_index_health) ops.check_index_health = default_check_index_health;
  return ops;
}

}  // namespace

IndexOps index_ops() {
  std::lock_guard lk(installed().mu);
  return with_defaults(installed().ops);
}

IndexOps install_index_ops(IndexOps ops) {
  std::lock_guard lk(installed().mu);
  return with_defaults(std::exchange(installed().ops, std::move(ops)));
}

// `force` reads no previous index: every file is extracted afresh.
IndexReply default_build_index(const std::string& root, bool force) {
  return index::build_index(root, index::BuildOptions{.force = force});
}

// The index's own ranked query, the one POST /api/aoci/query answers with: it refreshes a stale
// index first and scores with BM25.
IndexReply default_query_index(const std::string& root, const std::string& query, const std::string& layer,
                               std::size_t candidates) {
  return index::query_index(root, query, layer, candidates, 0);
}

// The library's walk: direction as given ("" is both), at most 30 nodes and 60 edges.
IndexReply default_module_graph(const std::string& root, const std::string& target, const std::string& direction,
                                std::size_t depth) {
  return index::module_graph(root, target, direction, depth);
}

json default_check_index_health(const std::string& root) { return index::check_index_health(root); }

}  // namespace qyx::tier2
