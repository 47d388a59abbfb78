// What a module depends on and what depends on it: a breadth-first walk over the dependency
// lists the build stored, from the layer shards while their manifest is fresh, else from the
// full index after the query engine's freshness rebuild. Only reads index files.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::index {

// At most this many nodes and edges in one answer, whatever the depth.
inline constexpr std::size_t kGraphMaxNodes = 30;
inline constexpr std::size_t kGraphMaxEdges = 60;

// From the first indexed path (ascending order) that is the target or ends with "/" and it,
// `depth` steps (0 counts as 1) along "deps" and/or "dependents" ("deps", "dependents" or
// "both", exactly; "" is "both"; any other text walks nowhere). Answers {ok true, project,
// target, start, direction, depth, nodes (path order), edges, edges_count, truncated, source
// "manifest"|"full", shards_loaded, layers_total, stale}, or {ok false, error "модуль не
// найден: …", known (the first 20 keys), source} without a start. Fails with "project не
// найден: <root>", "aoci_graph: нужен target (путь модуля)", the rebuild's error, or "AOCI:
// индекс не создан". QYX_INDEX_GRAPH_FRESH "0" (exactly) walks an old manifest as well.
std::expected<nlohmann::json, std::string> module_graph(const std::string& root, std::string_view target,
                                                        const std::string& direction, std::uint64_t depth);

}  // namespace qyx::index
