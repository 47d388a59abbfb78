/*
 * Walks the stored dependency lists outward from one module and answers the nodes and edges it met
 * as JSON. module_graph first picks the source: the layer shards named by the manifest, or the
 * full index after a refresh. It then wraps that choice in an EntrySource, finds the start path
 * with each_key, and hands both to walk. The walk asks the source for one file's facts at a time,
 * so under a manifest it reads only the shards of the paths it reaches. EntrySource holds the
 * loaded documents for the whole call, because the lookups pass raw pointers into them.
 */
#include "index-core/module_graph.hpp"

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "common/core/env.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/edge_table.hpp"
#include "index-core/file_membership.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFreshManifestSecs = 30;
constexpr std::size_t kKnownListed = 20;

// A null `v` gives null back, so lookups can be nested without a check at each step. The pointer
// leads into the document and lasts only as long as that does. A member holding the JSON null
// still gives a non-null pointer.
const json* member(const json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it != v->end() ? &*it : nullptr;
}

std::size_t array_size(const json* entry, const char* key) {
  const json* a = member(entry, key);
  return a && a->is_array() ? a->size() : 0;
}

// A manifest of layer shards the walk can use: "layers" an object, "index_version" an integer
// of at least 2.
bool usable_manifest(const JsonValue& m) {
  const json* layers = m ? member(m.get(), "layers") : nullptr;
  const json* version = m ? member(m.get(), "index_version") : nullptr;
  if (!layers || !layers->is_object() || !version || !version->is_number_integer()) return false;
  // An unsigned value is compared as unsigned: read as a signed 64-bit number, one of 2^63 or more
  // would turn negative and fail the test.
  return version->is_number_unsigned() ? version->get<std::uint64_t>() >= 2 : version->get<std::int64_t>() >= 2;
}

// What the walk takes of one file: its neighbours and the figures of its node.
struct NodeFacts {
  std::vector<std::string> deps, dependents;  // the text elements
  // Lengths of the whole stored lists. In facts_of, elements that are not text count here but are
  // left out of the vectors, so a size can exceed its vector's.
  std::size_t deps_size = 0, dependents_size = 0, imports_size = 0;
  json layer;  // null when the entry has none
};

NodeFacts facts_of(const json* entry) {
  NodeFacts f;
  for (auto [key, out] : {std::pair{"deps", &f.deps}, std::pair{"dependents", &f.dependents}})
    if (const json* list = member(entry, key); list && list->is_array())
      for (const auto& n : *list)
        if (n.is_string()) out->push_back(n.get<std::string>());
  f.deps_size = array_size(entry, "deps");
  f.dependents_size = array_size(entry, "dependents");
  f.imports_size = array_size(entry, "imports");
  if (const json* layer = member(entry, "layer")) f.layer = *layer;
  return f;
}

// The file entries the walk reads: the full index's (or the edge files' when they hold it), or
// the shards' of the layers it reaches, each shard read at most once.
class EntrySource {
 public:
  EntrySource(fs::path root, JsonValue full, JsonValue manifest, std::shared_ptr<const ProjectEdges> edges)
      : root_(std::move(root)), full_(std::move(full)), manifest_(std::move(manifest)), edges_(std::move(edges)) {}

  // The manifest's presence alone decides the source; edge files given along with a manifest
  // supply paths to each_key, never entries to node.
  bool sharded() const { return manifest_ != nullptr; }
  // The indexed paths in ascending order, calling `each` until it answers false.
  template <class Each>
  void each_key(Each each) {
    const json* k = sharded() ? member(manifest_.get(), "file_layers") : full_ ? member(full_.get(), "files") : nullptr;
    // A manifest that names no file's layer: the paths of the edge files, else of the query
    // cache (the current one).
    if (sharded() && !k && !edges_) {
      // Kept in a member because `k` points into it, and so that a second pass (the list of known
      // paths) can reuse it.
      if (!paths_) paths_ = load_query_cache_json(root_);
      k = member(paths_.get(), "files");
    }
    if (k) {
      if (k->is_object())
        for (auto it = k->begin(); it != k->end(); ++it)
          if (!each(it.key())) return;
      return;
    }
    if (edges_)
      for (const EdgeFileRows::File* f : edges_->files)
        if (!each(f->path)) return;
  }
  // Counts the distinct shard names tried, including those that gave no usable document.
  std::size_t shards_loaded() const { return shards_.size(); }

  // The path's facts; empty ones when it has no entry.
  NodeFacts node(const std::string& path) {
    if (!sharded() && edges_) {
      NodeFacts f;
      const EdgeFileRows::File* e = edges_->find(path);
      if (!e) return f;
      for (auto v : edges_->deps(*e)) f.deps.emplace_back(v);
      for (auto v : edges_->dependents(*e)) f.dependents.emplace_back(v);
      f.deps_size = e->deps;
      f.dependents_size = e->dependents;
      f.imports_size = e->imports;
      if (!e->layer.empty()) f.layer = json::parse(e->layer, nullptr, false);
      return f;
    }
    return facts_of(entry(path));
  }

 private:
  // The path's entry; null when it has none.
  const json* entry(const std::string& path) {
    if (!sharded()) {
      const json* files = member(full_.get(), "files");
      return files && files->is_object() ? member(files, path.c_str()) : nullptr;
    }
    const json* named = member(member(manifest_.get(), "file_layers"), path.c_str());
    // A path the manifest gives no layer for falls back to the layer worked out from the path
    // itself.
    const std::string layer = named && named->is_string() ? named->get<std::string>() : layer_of_path(path);
    // Of a layer of parts, only the part whose range holds the path is read.
    const json* record = member(member(manifest_.get(), "layers"), layer.c_str());
    const json* part = record ? shard_part_holding(*record, path) : nullptr;
    const json* shard = member(part, "shard");
    if (!shard || !shard->is_string()) return nullptr;
    // The slot is made before the read, so a shard that cannot be used stays null and is not tried
    // again in this call. The map also keeps the document alive behind the returned pointer.
    auto [it, fresh] = shards_.try_emplace(shard->get<std::string>());
    if (fresh) it->second = read_shard(it->first);
    const json* files = member(it->second.get(), "files");
    return files && files->is_object() ? member(files, path.c_str()) : nullptr;
  }

  JsonValue read_shard(const std::string& name) const {
    // The name comes from the manifest's text, so it is checked before it becomes part of a file
    // path.
    if (!is_plain_shard_name(name)) return nullptr;
    JsonValue doc = load_json_file_cached(qyx_dir(root_) / kLayerShardsDir / name);
    return doc && !doc->is_null() ? doc : nullptr;
  }

  fs::path root_;
  JsonValue full_;
  JsonValue manifest_;
  std::shared_ptr<const ProjectEdges> edges_;
  JsonValue paths_;
  std::map<std::string, JsonValue> shards_;
};

// Breadth first: the queue is first in, first out, so a path gets its depth from the earliest
// level that reaches it and is expanded at most once.
json walk(EntrySource& source, const std::string& start, const std::string& direction, std::uint64_t depth_limit) {
  std::map<std::string, std::uint64_t> visited{{start, 0}};
  std::deque<std::pair<std::string, std::uint64_t>> queue{{start, 0}};
  json edges = json::array();
  // The kind is part of the key. With "both" and depth 2, a start a.py that depends on b.py gives
  // two edges from a.py to b.py: "deps" from a.py's list, "dependents" from b.py's. Only a name
  // repeated within one list is dropped.
  std::set<std::tuple<std::string, std::string, std::string>> seen_edges;
  const bool deps = direction == "deps" || direction == "both";
  const bool dependents = direction == "dependents" || direction == "both";
  while (!queue.empty()) {
    auto [path, d] = queue.front();
    queue.pop_front();
    // Paths at the limit become nodes but are not expanded: with depth 1 only the start's own
    // lists are followed.
    if (d >= depth_limit) continue;
    NodeFacts facts = source.node(path);
    // (neighbour, found through "deps")
    std::vector<std::pair<std::string, bool>> neighbours;
    if (deps)
      for (auto& n : facts.deps) neighbours.emplace_back(std::move(n), true);
    if (dependents)
      for (auto& n : facts.dependents) neighbours.emplace_back(std::move(n), false);
    for (auto& [next, forward] : neighbours) {
      // Tested before each neighbour, so neither cap is exceeded: the start and 29 others fill the
      // 30 nodes. Once a cap is reached, even an edge between two known nodes is left out. The
      // break ends only this loop, but the counts never shrink, so later paths add nothing.
      if (visited.size() >= kGraphMaxNodes || edges.size() >= kGraphMaxEdges) break;
      if (visited.try_emplace(next, d + 1).second) queue.emplace_back(next, d + 1);
      // Both kinds point from the depending file to the one it depends on.
      const char* kind = forward ? "deps" : "dependents";
      std::string from = forward ? path : next, to = forward ? next : path;
      if (seen_edges.emplace(from, to, kind).second) edges.push_back(json{{"from", from}, {"kind", kind}, {"to", to}});
    }
  }
  json nodes = json::array();
  for (const auto& [path, d] : visited) {
    // Paths at the depth limit are read here for the first time, which may load further shards.
    NodeFacts facts = source.node(path);
    nodes.push_back(json{{"dependents", facts.dependents_size},
                         {"deps", facts.deps_size},
                         {"depth", d},
                         {"imports", facts.imports_size},
                         {"layer", std::move(facts.layer)},
                         {"path", path}});
  }
  // Reaching a cap is enough: a graph of exactly 30 nodes is reported as truncated too.
  const bool truncated = visited.size() >= kGraphMaxNodes || edges.size() >= kGraphMaxEdges;
  // Taken before `edges` is moved into the reply, after which its size would be lost.
  const std::size_t edge_count = edges.size();
  return json{{"edges", std::move(edges)}, {"edges_count", edge_count}, {"nodes", std::move(nodes)}, {"truncated", truncated}};
}

}  // namespace

std::expected<json, std::string> module_graph(const std::string& root_text, std::string_view target_text,
                                              const std::string& direction_text, std::uint64_t depth) {
  const fs::path root{root_text};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("project не найден: " + root_text);
  const std::string target = index_target(target_text);
  if (target.empty()) return std::unexpected(std::string("aoci_graph: нужен target (путь модуля)"));

  JsonValue manifest = load_shards_manifest(root);
  bool stale = false;
  bool sharded = false;
  // While the dirty marker exists the manifest is not used, however new it is.
  if (!fs::is_regular_file(dirty_marker_path(root), ec) && usable_manifest(manifest)) {
    const std::uint64_t age = shards_manifest_age_secs(root);
    // An age of 30 seconds is still fresh, 31 is stale. A stale manifest is walked only when the
    // variable is "0", and the reply then says stale true.
    stale = age > kFreshManifestSecs;
    sharded = !stale || core::env_get("QYX_INDEX_GRAPH_FRESH") == std::optional<std::string>("0");
  }
  JsonValue full;
  // The edge files give the paths (and, for the full source, the entries) when they hold the
  // index: a first walk of a process then reads no whole-index document.
  std::shared_ptr<const ProjectEdges> edges;
  if (!sharded) {
    // The flag speaks of the manifest, which is not the source on this branch.
    stale = false;
    // Must come before the edge files and the full index are loaded, so that both are read as the
    // refresh leaves them.
    if (auto q = refresh_index_before_read(root); !q) return std::unexpected(std::move(q.error()));
    edges = project_edges(root);
    if (!edges) full = load_aoci_json(root);
    if (!edges && (!full || full->is_null())) return std::unexpected(std::string("AOCI: индекс не создан"));
  } else if (!member(manifest.get(), "file_layers")) {
    edges = project_edges(root);
  }
  EntrySource source(root, full, sharded ? manifest : nullptr, std::move(edges));
  const char* source_name = sharded ? "manifest" : "full";

  std::string start;
  // The first match in path order wins, with no preference for an exact one: for target "util.py",
  // "a/util.py" is taken before "util.py".
  source.each_key([&](std::string_view key) {
    if (!key_matches_target(key, target)) return true;
    start = std::string(key);
    return false;
  });
  if (start.empty()) {
    json known = json::array();
    source.each_key([&](std::string_view key) {
      known.push_back(std::string(key));
      return known.size() < kKnownListed;
    });
    // An unknown module is a normal reply with ok false, not the error side of the result, so the
    // caller gets the known paths.
    return json{{"error", "модуль не найден: " + target}, {"known", std::move(known)}, {"ok", false}, {"source", source_name}};
  }
  const std::string direction = direction_text.empty() ? std::string("both") : direction_text;
  const std::uint64_t depth_limit = depth == 0 ? 1 : depth;
  json reply = walk(source, start, direction, depth_limit);
  const json* layers = sharded ? member(manifest.get(), "layers") : nullptr;
  reply["depth"] = depth_limit;
  reply["direction"] = direction;
  reply["layers_total"] = layers ? layers->size() : 0;
  reply["ok"] = true;
  reply["project"] = root_text;
  // Asked only after the walk, since shards are loaded as it goes.
  reply["shards_loaded"] = sharded ? source.shards_loaded() : 0;
  reply["source"] = source_name;
  reply["stale"] = stale;
  reply["start"] = start;
  reply["target"] = target;
  return reply;
}

}  // namespace qyx::index
