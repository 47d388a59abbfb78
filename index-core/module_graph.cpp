#include "index-core/module_graph.hpp"

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "common/core/env.hpp"
#include "index-core/dirty_marker.hpp"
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
  return version->is_number_unsigned() ? version->get<std::uint64_t>() >= 2 : version->get<std::int64_t>() >= 2;
}

// The file entries the walk reads: the full index's, or the shards' of the layers it reaches,
// each shard read at most once.
class EntrySource {
 public:
  EntrySource(fs::path root, JsonValue full, JsonValue manifest)
      : root_(std::move(root)), full_(std::move(full)), manifest_(std::move(manifest)) {}

  bool sharded() const { return manifest_ != nullptr; }
  const json* keys() {
    const json* k = sharded() ? member(manifest_.get(), "file_layers") : member(full_.get(), "files");
    // A manifest that names no file's layer: the paths of the query cache (the current one).
    if (sharded() && !k) {
      if (!paths_) paths_ = load_query_cache_json(root_);
      k = member(paths_.get(), "files");
    }
    return k && k->is_object() ? k : nullptr;
  }
  std::size_t shards_loaded() const { return shards_.size(); }

  // The path's entry; null when it has none.
  const json* entry(const std::string& path) {
    if (!sharded()) {
      const json* files = member(full_.get(), "files");
      return files && files->is_object() ? member(files, path.c_str()) : nullptr;
    }
    const json* named = member(member(manifest_.get(), "file_layers"), path.c_str());
    const std::string layer = named && named->is_string() ? named->get<std::string>() : layer_of_path(path);
    // Of a layer of parts, only the part whose range holds the path is read.
    const json* record = member(member(manifest_.get(), "layers"), layer.c_str());
    const json* part = record ? shard_part_holding(*record, path) : nullptr;
    const json* shard = member(part, "shard");
    if (!shard || !shard->is_string()) return nullptr;
    auto [it, fresh] = shards_.try_emplace(shard->get<std::string>());
    if (fresh) it->second = read_shard(it->first);
    const json* files = member(it->second.get(), "files");
    return files && files->is_object() ? member(files, path.c_str()) : nullptr;
  }

 private:
  JsonValue read_shard(const std::string& name) const {
    if (!is_plain_shard_name(name)) return nullptr;
    JsonValue doc = load_json_file_cached(qyx_dir(root_) / kLayerShardsDir / name);
    return doc && !doc->is_null() ? doc : nullptr;
  }

  fs::path root_;
  JsonValue full_;
  JsonValue manifest_;
  JsonValue paths_;
  std::map<std::string, JsonValue> shards_;
};

json walk(EntrySource& source, const std::string& start, const std::string& direction, std::uint64_t depth_limit) {
  std::map<std::string, std::uint64_t> visited{{start, 0}};
  std::deque<std::pair<std::string, std::uint64_t>> queue{{start, 0}};
  json edges = json::array();
  std::set<std::tuple<std::string, std::string, std::string>> seen_edges;
  const bool deps = direction == "deps" || direction == "both";
  const bool dependents = direction == "dependents" || direction == "both";
  while (!queue.empty()) {
    auto [path, d] = queue.front();
    queue.pop_front();
    if (d >= depth_limit) continue;
    const json* entry = source.entry(path);
    // (neighbour, found through "deps")
    std::vector<std::pair<std::string, bool>> neighbours;
    for (const bool forward : {true, false}) {
      if (forward ? !deps : !dependents) continue;
      if (const json* list = member(entry, forward ? "deps" : "dependents"); list && list->is_array())
        for (const auto& n : *list)
          if (n.is_string()) neighbours.emplace_back(n.get<std::string>(), forward);
    }
    for (auto& [next, forward] : neighbours) {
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
    const json* entry = source.entry(path);
    const json* layer = member(entry, "layer");
    nodes.push_back(json{{"dependents", array_size(entry, "dependents")},
                         {"deps", array_size(entry, "deps")},
                         {"depth", d},
                         {"imports", array_size(entry, "imports")},
                         {"layer", layer ? *layer : json(nullptr)},
                         {"path", path}});
  }
  const bool truncated = visited.size() >= kGraphMaxNodes || edges.size() >= kGraphMaxEdges;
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
  if (!fs::is_regular_file(dirty_marker_path(root), ec) && usable_manifest(manifest)) {
    const std::uint64_t age = shards_manifest_age_secs(root);
    stale = age > kFreshManifestSecs;
    sharded = !stale || core::env_get("QYX_INDEX_GRAPH_FRESH") == std::optional<std::string>("0");
  }
  JsonValue full;
  if (!sharded) {
    stale = false;
    if (auto q = query_index(root_text, "", "", 1, 0); !q) return std::unexpected(std::move(q.error()));
    full = load_aoci_json(root);
    if (!full || full->is_null()) return std::unexpected(std::string("AOCI: индекс не создан"));
  }
  EntrySource source(root, full, sharded ? manifest : nullptr);
  const char* source_name = sharded ? "manifest" : "full";

  std::string start;
  if (const json* keys = source.keys())
    if (IndexMatch m = find_index_entry(*keys, target)) start = *m.key;
  if (start.empty()) {
    json known = json::array();
    if (const json* keys = source.keys())
      for (auto it = keys->begin(); it != keys->end() && known.size() < kKnownListed; ++it) known.push_back(it.key());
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
  reply["shards_loaded"] = sharded ? source.shards_loaded() : 0;
  reply["source"] = source_name;
  reply["stale"] = stale;
  reply["start"] = start;
  reply["target"] = target;
  return reply;
}

}  // namespace qyx::index
