// The whole-index files with the newer shards laid over them (see index_overlay.hpp).
#include "index-core/index_overlay.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <set>
#include <string>
#include <string_view>

#include "common/core/json_read.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/entry_texts.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_tally.hpp"
#include "index-core/json_member.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

std::string_view entry_layer(const std::string&, const json& entry) {
  const json& l = json_member(entry, "layer");
  return l.is_string() ? std::string_view(l.get_ref<const std::string&>()) : std::string_view("(root)");
}

// A shard file read afresh (a composition reads each newer shard once; the path cache would
// only be emptied by them).
json read_shard(const fs::path& file) {
  auto text = platform::read_qyx_file(file);
  if (!text) return json();
  auto parsed = core::parse_json(*text);
  return parsed ? std::move(*parsed) : json();
}

json same_entry(const std::string&, const json& entry) { return entry; }

// A newer shard file as the manifest's record of it (a layer's, or one part's) names it: its
// members, through `entry_of`, put into `into`. False when the record's shard name is not
// plain, or the file is missing, broken or of another pass than `at`.
bool take_shard_files(const fs::path& root, std::string_view dir, const json& record, const json& at,
                      const std::function<json(const std::string&, const json&)>& entry_of, json& into) {
  const json& name = json_member(record, "shard");
  if (!name.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>())) return false;
  json shard = read_shard(qyx_dir(root) / dir / name.get_ref<const std::string&>());
  if (!shard.is_object() || json_member(shard, "indexed_at") != at) return false;
  json& files = shard["files"];
  if (!files.is_object()) return false;
  for (auto f = files.begin(); f != files.end(); ++f) into[f.key()] = entry_of(f.key(), *f);
  return true;
}

// The chunk stores' members carry no layer: it is their path's.
std::function<std::string_view(const std::string&, const json&)> chunk_layer_of(std::string& layer) {
  return [&layer](const std::string& path, const json&) -> std::string_view {
    layer = layer_of_path(path);
    return layer;
  };
}

// The whole index's counts and layers after its members changed.
void write_tally(json& doc, const Tally& tally) {
  json& stats = doc["stats"];
  if (!stats.is_object()) stats = json::object();
  stats["files"] = doc["files"].size();
  stats["symbols"] = tally.symbols;
  stats["edges"] = tally.edges;
  doc["layers"] = tally.layers_json();
}

// `base` with every member of a layer of `manifest` whose shard is newer than it (or of a layer
// the manifest no longer has) replaced by the shards' members, through `entry_of`; null when
// no overlay applies or a newer shard cannot be taken (see the header).
std::shared_ptr<json> overlay(const fs::path& root, const json& base, const json& manifest, std::string_view dir,
                              const std::function<std::string_view(const std::string&, const json&)>& layer_of,
                              const std::function<json(const std::string&, const json&)>& entry_of) {
  if (!overlay_applies(base, manifest)) return nullptr;
  const json& layers = json_member(manifest, "layers");
  const json& base_files = json_member(base, "files");
  if (!layers.is_object() || !base_files.is_object()) return nullptr;
  std::map<std::string, KeptOfLayer, std::less<>> kept;
  json newer_files = json::object();
  if (!sort_layer_parts(manifest, kept, [&](const std::string&, const json& part, const json& at) {
        return take_shard_files(root, dir, part, at, entry_of, newer_files);
      }))
    return nullptr;
  auto out = std::make_shared<json>(json::object());
  for (auto it = base.begin(); it != base.end(); ++it)
    if (it.key() != "files") (*out)[it.key()] = *it;
  json files = json::object();
  auto& map = files.get_ref<json::object_t&>();
  // In the base's (ascending) order: each kept member goes in at the end.
  for (auto it = base_files.begin(); it != base_files.end(); ++it) {
    auto keep = kept.find(layer_of(it.key(), *it));
    if (keep == kept.end() || !keep->second.holds(it.key())) continue;
    map.emplace_hint(map.end(), it.key(), *it);
  }
  for (auto& [path, value] : newer_files.get_ref<json::object_t&>()) map.insert_or_assign(path, std::move(value));
  (*out)["files"] = std::move(files);
  (*out)["indexed_at"] = json_member(manifest, "indexed_at");
  return out;
}

// `doc` (the current document made under `old_manifest`, this caller's alone) brought to
// `manifest`: the members of every layer whose record changed between the two replaced by its
// shard's. Null when the shards cannot be taken or the manifests do not name their layers by
// path alone (the caller makes the document afresh then).
std::shared_ptr<json> overlay_delta(const fs::path& root, std::shared_ptr<json> doc, const json& old_manifest,
                                    const json& manifest, std::string_view dir,
                                    const std::function<std::string_view(const std::string&, const json&)>& layer_of,
                                    const std::function<json(const std::string&, const json&)>& entry_of,
                                    const std::function<void(const json& entry, bool added)>& counted) {
  const json& layers = json_member(manifest, "layers");
  const json& old_layers = json_member(old_manifest, "layers");
  if (!doc || !layers.is_object() || !old_layers.is_object() || json_member(manifest, "layers_by_path") != true ||
      json_member(old_manifest, "layers_by_path") != true || full_index_at_of(manifest) != full_index_at_of(old_manifest))
    return nullptr;
  json& files = (*doc)["files"];
  if (!files.is_object()) return nullptr;
  std::set<std::string, std::less<>> changed;
  for (auto it = layers.begin(); it != layers.end(); ++it)
    if (auto old = old_layers.find(it.key()); old == old_layers.end() || *old != *it) changed.insert(it.key());
  for (auto it = old_layers.begin(); it != old_layers.end(); ++it)
    if (!layers.contains(it.key())) changed.insert(it.key());
  // Of a changed layer, the files the new record names and the old one did not are read, and the
  // members of the old one's other files go: for two records of parts, only the parts that
  // changed (each part holds the members of its range), else the whole layer.
  json fresh = json::object();
  std::map<std::string, KeptOfLayer, std::less<>> kept;
  for (const auto& name : changed) {
    auto record = layers.find(name);
    auto old = old_layers.find(name);
    const std::vector<const json*> old_parts = old == old_layers.end() ? std::vector<const json*>{} : shard_parts(*old);
    const bool by_parts = record != layers.end() && old != old_layers.end() && json_member(*record, "parts").is_array() &&
                          json_member(*old, "parts").is_array();
    KeptOfLayer& keep = kept[name];
    keep.all = false;
    if (record == layers.end()) continue;
    for (const json* part : shard_parts(*record)) {
      if (by_parts && std::any_of(old_parts.begin(), old_parts.end(), [&](const json* o) { return *o == *part; })) {
        keep.older_parts.push_back(part);
        continue;
      }
      if (!take_shard_files(root, dir, *part, shard_indexed_at_of(manifest, *part), entry_of, fresh)) return nullptr;
    }
  }
  const LayerGroups gone = group_layers(files, changed, layer_of);
  std::vector<std::string> paths;
  for (const auto& [it, layer] : gone.members)
    if (!kept.find(*layer)->second.holds(it.key())) paths.push_back(it.key());
  for (const auto& path : paths) {
    if (counted) counted(files[path], false);
    files.erase(path);
  }
  for (auto& [path, value] : fresh.get_ref<json::object_t&>()) {
    if (counted) counted(value, true);
    files[path] = std::move(value);
  }
  (*doc)["indexed_at"] = json_member(manifest, "indexed_at");
  return doc;
}

}  // namespace

bool overlay_applies(const json& base, const json& manifest) {
  if (!base.is_object() || !json_member(manifest, "full_index_at").is_string()) return false;
  const json& at = json_member(base, "indexed_at");
  return at.is_string() && at == json_member(manifest, "full_index_at") && at != json_member(manifest, "indexed_at");
}

std::shared_ptr<json> overlay_full_index(const fs::path& root, const json& base, const json& manifest) {
  auto out = overlay(root, base, manifest, kLayerShardsDir, entry_layer, same_entry);
  if (!out) return out;
  Tally tally;
  for (const auto& e : (*out)["files"]) tally.add(e);
  write_tally(*out, tally);
  return out;
}

std::shared_ptr<json> overlay_chunks(const fs::path& root, const json& base, const json& chunk_manifest) {
  std::string layer;
  auto out = overlay(root, base, chunk_manifest, kChunkShardsDir, chunk_layer_of(layer), same_entry);
  if (out) (*out)["complete"] = json_member(chunk_manifest, "complete");
  return out;
}

std::shared_ptr<json> overlay_query_cache(const fs::path& root, const json& base, const json& manifest) {
  return overlay(root, base, manifest, kLayerShardsDir, entry_layer, reduced_query_entry);
}

std::shared_ptr<json> overlay_full_index_delta(const fs::path& root, std::shared_ptr<json> doc,
                                               const json& old_manifest, const json& manifest) {
  std::optional<Tally> tally = doc ? Tally::of_document(*doc) : std::nullopt;
  if (!tally) return nullptr;
  auto out = overlay_delta(root, std::move(doc), old_manifest, manifest, kLayerShardsDir, entry_layer, same_entry,
                           [&](const json& entry, bool added) { added ? tally->add(entry) : tally->remove(entry); });
  if (out) write_tally(*out, *tally);
  return out;
}

std::shared_ptr<json> overlay_chunks_delta(const fs::path& root, std::shared_ptr<json> doc, const json& old_manifest,
                                           const json& chunk_manifest) {
  std::string layer;
  auto out = overlay_delta(root, std::move(doc), old_manifest, chunk_manifest, kChunkShardsDir, chunk_layer_of(layer),
                           same_entry, nullptr);
  if (out) (*out)["complete"] = json_member(chunk_manifest, "complete");
  return out;
}

std::shared_ptr<json> overlay_query_cache_delta(const fs::path& root, std::shared_ptr<json> doc,
                                                const json& old_manifest, const json& manifest) {
  return overlay_delta(root, std::move(doc), old_manifest, manifest, kLayerShardsDir, entry_layer, reduced_query_entry,
                       nullptr);
}

}  // namespace qyx::index
