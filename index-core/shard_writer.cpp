// The layer shards writer (see shard_writer.hpp).
#include "index-core/shard_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_write.hpp"
#include "index-core/edge_table.hpp"
#include "index-core/entry_texts.hpp"
#include "index-core/fault_points.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_member.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/symbol_extract.hpp"
#include "index-core/symbol_table.hpp"
#include "index-core/token_file.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// {"version":2,"indexed_at":…,"layer":…,"files":{path:entry,…}}, with "part":N before "files" in
// a layer of parts: the head in its fixed order, everything inside in ascending key order
// (nlohmann::json's own).
std::string layer_shard_head(const std::string& indexed_at_json, const std::string& layer,
                             std::optional<std::uint64_t> part) {
  std::string out = "{\"version\":" + std::to_string(kLayerShardVersion) + ",\"indexed_at\":" + indexed_at_json;
  out += ",\"layer\":";
  core::append_json_string(out, layer);
  if (part) out += ",\"part\":" + std::to_string(*part);
  out += ",\"files\":";
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The caller's record with the writer's times: total_ms is its build_ms (a non-negative
// integer, else 0) plus write_ms. A record that is not an object is kept as it is.
json builder_record(const json& builder, std::uint64_t write_ms) {
  json record = builder;
  if (!record.is_object()) return record;
  std::uint64_t build_ms = 0;
  if (auto b = record.find("build_ms"); b != record.end()) {
    if (b->is_number_unsigned())
      build_ms = b->get<std::uint64_t>();
    else if (b->is_number_integer() && b->get<std::int64_t>() >= 0)
      build_ms = static_cast<std::uint64_t>(b->get<std::int64_t>());
  }
  record["write_ms"] = write_ms;
  record["total_ms"] = saturating_add(build_ms, write_ms);
  return record;
}

// Adds the time since the last lap to one figure of `times` (when there are figures to keep).
class Laps {
 public:
  explicit Laps(ShardWriteTimes* times) : times_(times), last_(std::chrono::steady_clock::now()) {}
  void lap(std::uint64_t ShardWriteTimes::*figure) {
    if (!times_) return;
    const auto now = std::chrono::steady_clock::now();
    times_->*figure += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
    last_ = now;
  }

 private:
  ShardWriteTimes* times_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

void clean_shard_folder(const fs::path& dir, const std::set<std::string>& current) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "manifest.json") continue;
    const bool stale = name.ends_with(".tmp") ||
                       ((name.ends_with(".json") || is_symbol_file_name(name) || is_link_file_name(name) ||
                         is_edge_file_name(name) || is_token_file_name(name)) &&
                        !current.contains(std::string(name)));
    if (!stale) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

namespace {

// The shards of `plan.groups` assembled, each with its members' texts from `texts` when given.
void assemble_planned(LayerShardsPlan& plan, const json& files, EntryTexts* texts) {
  // The kept texts are looked up here first, as making a missing one changes them.
  if (texts) texts->make_missing(EntryTexts::compact, files);
  plan.shards = shards_to_assemble(plan.groups.layers, texts, EntryTexts::compact, [](const json& entry) {
    const json& sym = json_member(entry, "symbols");
    return sym.is_array() ? static_cast<std::uint64_t>(sym.size()) : std::uint64_t{0};
  });
  assemble_shards(plan.shards);
}

}  // namespace

LayerShardsPlan plan_index_shards(const json& doc, EntryTexts* texts) {
  // Layers in ascending name order, each with its paths in ascending order (the map's order).
  const json& files = json_member(doc, "files");
  LayerShardsPlan plan{group_by_layer(files, [](const std::string&, const json& entry) { return shard_layer_of(entry); }), {}};
  for (const auto& [it, layer] : plan.groups.members)
    if (*layer != layer_of_path(it.key())) {
      plan.layers_by_path = false;
      break;
    }
  assemble_planned(plan, files, texts);
  plan.token_files = token_files_of(plan.groups.layers);
  return plan;
}

namespace {

std::string_view entry_shard_layer(const std::string&, const json& entry) {
  const json& l = json_member(entry, "layer");
  return l.is_string() ? std::string_view(l.get_ref<const std::string&>()) : std::string_view("(root)");
}

using WriteLayerFiles = std::expected<void, std::string> (*)(const fs::path&,
                                                             const std::map<std::string, std::vector<json::const_iterator>>&,
                                                             json&, std::set<std::string>&);

// The symbol and link (or edge) files of the layers whose records lack one of `keys` (an index
// written before them, or by a writer that does not make them), so that the readers of the next
// process find a table for every layer; every record's file is one the folder keeps. Those are
// layers this pass did not write, whose entries the document may not hold whole (an update made
// from the shards alone holds little of them): their members are read from the shards their
// records name, a few layers at a time.
std::expected<void, std::string> complete_layer_files(const fs::path& dir, json& records, std::set<std::string>& current,
                                                      std::initializer_list<const char*> keys, WriteLayerFiles write) {
  std::vector<std::string> lacking;
  for (auto it = records.begin(); it != records.end(); ++it) {
    bool whole = true;
    for (const char* key : keys)
      if (const json& name = json_member(*it, key); name.is_string())
        current.insert(name.get<std::string>());
      else
        whole = false;
    if (!whole) lacking.push_back(it.key());
  }
  constexpr std::size_t kLayersAtOnce = 16;
  std::map<std::string, std::vector<json::const_iterator>> from_shards;
  std::vector<JsonValue> held;
  for (std::size_t i = 0; i < lacking.size(); ++i) {
    std::vector<json::const_iterator> members;
    for (const json* part : shard_parts(json_member(records, lacking[i].c_str()))) {
      const json& shard = json_member(*part, "shard");
      JsonValue doc = shard.is_string() && is_plain_shard_name(shard.get_ref<const std::string&>())
                          ? load_json_file_cached(dir / shard.get_ref<const std::string&>())
                          : nullptr;
      static const json kNone;
      const json& shard_files = doc ? json_member(*doc, "files") : kNone;
      if (!shard_files.is_object()) {
        members.clear();
        break;
      }
      for (auto it = shard_files.begin(); it != shard_files.end(); ++it) members.push_back(it);
      held.push_back(std::move(doc));
    }
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    if (!members.empty()) from_shards.emplace(lacking[i], std::move(members));
    if (from_shards.size() >= kLayersAtOnce || (i + 1 == lacking.size() && !from_shards.empty())) {
      if (auto w = write(dir, from_shards, records, current); !w) return w;
      from_shards.clear();
      held.clear();
    }
  }
  return {};
}

// What an update keeps of the pass before: the old manifest's records of the layers it did not
// touch, and the id of the whole-index files the shards lie over.
struct KeptShards {
  const json* old_manifest = nullptr;
  const std::set<std::string, std::less<>>* touched = nullptr;
  json full_index_at;
};

std::expected<json, std::string> write_shards_of_plan(const fs::path& root, const json& doc, std::string_view mode,
                                                      const json& builder, LayerShardsPlan plan,
                                                      std::chrono::steady_clock::time_point started, Laps& laps,
                                                      ShardWriteTimes* times, const KeptShards& kept = {}) {
  auto dir = ensure_index_dir(root, kLayerShardsDir);
  if (!dir) return std::unexpected(dir.error());
  const json& files = json_member(doc, "files");
  const json& indexed_at = json_member(doc, "indexed_at");
  laps.lap(&ShardWriteTimes::assemble_ns);
  const ShardFolderWrite how{"shard", "symbols", layer_shard_head, true};
  auto pass = write_shard_files(*dir, plan.shards, indexed_at,
                                kept.touched ? &json_member(*kept.old_manifest, "layers") : nullptr, how);
  if (!pass) return std::unexpected(pass.error());
  laps.lap(&ShardWriteTimes::assemble_ns);
  if (times) {
    // The cuts, bytes and hashes are made in the same call as the reads and writes: its time
    // less theirs.
    const std::uint64_t io = pass->read_ns + pass->write_ns;
    times->assemble_ns = times->assemble_ns > io ? times->assemble_ns - io : 0;
    times->read_ns += pass->read_ns;
    times->write_ns += pass->write_ns;
    times->bytes_written += pass->bytes_written;
  }
  std::set<std::string> current;
  json layer_entries = std::move(pass->records);
  if (auto s = write_symbol_files(*dir, plan.groups.layers, layer_entries, current); !s) return std::unexpected(s.error());
  if (auto s = write_edge_files(*dir, plan.groups.layers, layer_entries, current); !s) return std::unexpected(s.error());
  if (auto s = write_token_files(*dir, plan.groups.layers, layer_entries, current, &plan.token_files,
                                 kept.touched ? &json_member(*kept.old_manifest, "layers") : nullptr);
      !s)
    return std::unexpected(s.error());
  if (kept.touched) layer_entries = merged_layer_records(*kept.old_manifest, std::move(layer_entries), *kept.touched, current);
  else
    add_shard_names(layer_entries, current);
  if (auto s = complete_layer_files(*dir, layer_entries, current, {kSymbolFileKey, kLinkFileKey}, write_symbol_files); !s)
    return std::unexpected(s.error());
  if (auto s = complete_layer_files(*dir, layer_entries, current, {kEdgeFileKey}, write_edge_files); !s)
    return std::unexpected(s.error());
  laps.lap(&ShardWriteTimes::assemble_ns);
  std::uint64_t shard_bytes = 0, shard_symbols = 0;
  for (const auto& record : layer_entries) {
    shard_bytes += json_member(record, "bytes").is_number_unsigned() ? record["bytes"].get<std::uint64_t>() : 0;
    shard_symbols += json_member(record, "symbols").is_number_unsigned() ? record["symbols"].get<std::uint64_t>() : 0;
  }
  const std::uint64_t written = pass->written, reused = pass->reused;

  const auto write_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  const json& doc_stats = json_member(doc, "stats");
  const std::size_t layer_count = layer_entries.size();
  json manifest{{"builder", builder_record(builder, write_ms)},
                {"complete", true},
                {"full_index_at", kept.touched ? kept.full_index_at : indexed_at},
                {"index_version", kLayerShardVersion},
                {"indexed_at", indexed_at},
                {"layers", std::move(layer_entries)},
                {"layers_by_path", plan.layers_by_path},
                {"mode", mode},
                {"project", json_member(doc, "project")},
                {"stats",
                 {{"edges", json_member(doc_stats, "edges")},
                  {"files", files.is_object() ? files.size() : 0},
                  {"layers", layer_count},
                  {"shard_bytes", shard_bytes},
                  {"shard_symbols", shard_symbols},
                  {"shards_reused", reused},
                  {"shards_written", written},
                  {"symbols", json_member(doc_stats, "symbols")}}},
                {"version", kShardManifestVersion}};
  const std::string manifest_bytes = core::json_compact(manifest);
  check_fault_point("index.manifest.write.pre");
  if (auto w = write_file_atomic(*dir / "manifest.json", manifest_bytes); !w)
    return std::unexpected("manifest: " + w.error());
  check_fault_point("index.manifest.write.post");
  laps.lap(&ShardWriteTimes::manifest_ns);
  if (times) times->bytes_written += manifest_bytes.size();
  forget_cached_json(IndexJsonCache::shards_manifest, root);
  // Only now that the manifest names their replacements: the files it no longer names.
  clean_shard_folder(*dir, current);
  laps.lap(&ShardWriteTimes::clean_ns);
  return manifest;
}

}  // namespace

std::expected<json, std::string> write_index_shards(const fs::path& root, const json& doc, std::string_view mode,
                                                    const json& builder, ShardWriteTimes* times, EntryTexts* texts) {
  const auto started = std::chrono::steady_clock::now();
  Laps laps(times);
  LayerShardsPlan plan = plan_index_shards(doc, texts);
  laps.lap(&ShardWriteTimes::assemble_ns);
  return write_shards_of_plan(root, doc, mode, builder, std::move(plan), started, laps, times);
}

std::expected<json, std::string> write_touched_index_shards(const fs::path& root, const json& doc,
                                                            const std::set<std::string, std::less<>>& touched,
                                                            const json& old_manifest, const json& builder,
                                                            ShardWriteTimes* times) {
  const auto started = std::chrono::steady_clock::now();
  Laps laps(times);
  const json& files = json_member(doc, "files");
  const bool by_path = json_member(old_manifest, "layers_by_path") == true;
  const auto layer_of = entry_shard_layer;
  LayerShardsPlan plan{by_path ? group_layers(files, touched, layer_of)
                               : group_by_layer(files, [&](const std::string& path, const json& entry) {
                                   const std::string_view layer = layer_of(path, entry);
                                   return touched.contains(layer) ? std::string(layer) : std::string();
                                 }),
                       {}, by_path};
  if (!by_path) plan.groups.layers.erase(std::string());
  assemble_planned(plan, files, nullptr);
  laps.lap(&ShardWriteTimes::assemble_ns);
  const KeptShards kept{&old_manifest, &touched, full_index_at_of(old_manifest)};
  return write_shards_of_plan(root, doc, "update", builder, std::move(plan), started, laps, times, kept);
}

std::expected<json, std::string> write_planned_index_shards(const fs::path& root, const json& doc,
                                                            std::string_view mode, const json& builder,
                                                            LayerShardsPlan plan) {
  Laps laps(nullptr);
  return write_shards_of_plan(root, doc, mode, builder, std::move(plan), std::chrono::steady_clock::now(), laps,
                              nullptr);
}

}  // namespace qyx::index
