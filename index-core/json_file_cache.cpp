// The JSON file cache of the code index (see json_file_cache.hpp).
#include "index-core/json_file_cache.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/core/file_stamp.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_overlay.hpp"
#include "index-core/single_flight.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

using core::FileStamp;

struct Entry {
  FileStamp stamp;
  JsonValue value;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, Entry> entries;
  std::size_t limit;
  bool keeps_failures;  // a broken file is stored as null
  // Readers that miss one file under one stamp at once: one reads it, the others wait for it.
  SingleFlight<JsonValue> reads{};
};

// Never destroyed (see the header).
Cache& cache_of(IndexJsonCache which) {
  static Cache* const caches[] = {new Cache{{}, {}, 8, true}, new Cache{{}, {}, 8, true}, new Cache{{}, {}, 8, true},
                                  new Cache{{}, {}, 8, false}, new Cache{{}, {}, 8, false}};
  return *caches[static_cast<int>(which)];
}
Cache& path_cache() {
  static Cache* const c = new Cache{{}, {}, 32, false};
  return *c;
}
std::atomic<std::uint64_t>& hits() {
  static auto* const n = new std::atomic<std::uint64_t>(0);
  return *n;
}
std::atomic<std::uint64_t>& misses() {
  static auto* const n = new std::atomic<std::uint64_t>(0);
  return *n;
}

const JsonValue& null_value() {
  static const JsonValue* const v = new JsonValue(std::make_shared<const json>(nullptr));
  return *v;
}

std::string key_of(const fs::path& p) { return p.string(); }

fs::path file_of(IndexJsonCache which, const fs::path& root);

// Stores under the cache-full rule: more entries than the limit empties the cache first.
void store(Cache& c, const std::string& key, const FileStamp& stamp, JsonValue value) {
  std::lock_guard lock(c.mu);
  if (c.entries.size() > c.limit) c.entries.clear();
  c.entries.insert_or_assign(key, Entry{stamp, std::move(value)});
}

// `counted`: the lookup counts among the hits and misses (a manifest read on the side of
// another file's load does not).
JsonValue load(Cache& c, const std::string& key, const fs::path& file, bool counted = true) {
  const auto stamp = core::file_stamp(file);
  if (!stamp) return null_value();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end()) {
      if (it->second.stamp == *stamp) {
        if (counted) hits().fetch_add(1, std::memory_order_relaxed);
        return it->second.value;
      }
      // The file was replaced: its old document goes now, freed once its last reader lets go,
      // rather than kept beside the new one while that is read.
      c.entries.erase(it);
    }
  }
  const std::string read_key = key + "|" + std::to_string(stamp->mtime_ns) + "|" + std::to_string(stamp->size) + "|" + std::to_string(stamp->inode);
  auto [value, read] = c.reads.run(read_key, [&]() -> JsonValue {
    JsonValue value;
    if (auto text = platform::read_qyx_file(file)) {
      // The depth limit keeps a hostile file from recursing the parser (and later walks) deep.
      if (auto parsed = core::parse_json(*text); parsed && !parsed->is_null())
        value = std::make_shared<json>(std::move(*parsed));  // not const: see take_cached_json
    }
    if (!value) {
      if (!c.keeps_failures) return null_value();
      value = null_value();
    }
    // The stamp read before the file: a replacement in between shows as a new stamp next time.
    store(c, key, *stamp, value);
    return value;
  });
  if (counted) (read ? misses() : hits()).fetch_add(1, std::memory_order_relaxed);
  return value;
}

}  // namespace

JsonValue load_aoci_json_file(const fs::path& root) {
  return load(cache_of(IndexJsonCache::aoci), key_of(root), aoci_json_path(root));
}
JsonValue load_chunks_json_file(const fs::path& root) {
  return load(cache_of(IndexJsonCache::chunks), key_of(root), chunks_json_path(root));
}
JsonValue load_query_cache_json_file(const fs::path& root) {
  return load(cache_of(IndexJsonCache::query_cache), key_of(root), query_cache_path(root));
}
JsonValue load_shards_manifest(const fs::path& root) {
  return load(cache_of(IndexJsonCache::shards_manifest), key_of(root), index_shards_manifest_path(root));
}
JsonValue load_chunk_shards_manifest(const fs::path& root) {
  return load(cache_of(IndexJsonCache::chunk_shards_manifest), key_of(root), chunk_shards_manifest_path(root));
}

namespace {

// The current documents made by laying newer shards over a whole-index file, each kept under
// the stamps of that file and of the manifest it was made with. Never destroyed.
struct Current {
  core::FileStamp base, manifest;
  JsonValue value;
  JsonValue manifest_doc;  // the manifest it was made under
};
struct CurrentCache {
  std::mutex mu;
  std::map<std::string, Current> entries;
};
CurrentCache& current_of(IndexJsonCache which) {
  static CurrentCache* const caches[] = {new CurrentCache, new CurrentCache, new CurrentCache};
  return *caches[static_cast<int>(which)];
}
bool has_current(IndexJsonCache which) {
  return which == IndexJsonCache::aoci || which == IndexJsonCache::chunks || which == IndexJsonCache::query_cache;
}
IndexJsonCache manifest_of(IndexJsonCache which) {
  return which == IndexJsonCache::chunks ? IndexJsonCache::chunk_shards_manifest : IndexJsonCache::shards_manifest;
}

void forget_current(IndexJsonCache which, const fs::path& root) {
  if (!has_current(which)) return;
  CurrentCache& c = current_of(which);
  std::lock_guard lock(c.mu);
  c.entries.erase(key_of(root));
}

using Compose = std::shared_ptr<json> (*)(const fs::path&, const json&, const json&);
using ComposeDelta = std::shared_ptr<json> (*)(const fs::path&, std::shared_ptr<json>, const json&, const json&);

JsonValue load_current(IndexJsonCache which, const fs::path& root, const fs::path& file, Compose compose,
                       ComposeDelta delta) {
  const IndexJsonCache m = manifest_of(which);
  const fs::path manifest_file =
      m == IndexJsonCache::shards_manifest ? index_shards_manifest_path(root) : chunk_shards_manifest_path(root);
  const auto base_stamp = core::file_stamp(file);
  const auto manifest_stamp = core::file_stamp(manifest_file);
  CurrentCache& c = current_of(which);
  // A document made (or stored by the update that wrote the manifest) over these very files.
  if (base_stamp && manifest_stamp) {
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(key_of(root));
        it != c.entries.end() && it->second.base == *base_stamp && it->second.manifest == *manifest_stamp) {
      hits().fetch_add(1, std::memory_order_relaxed);
      return it->second.value;
    }
  }
  JsonValue base = load(cache_of(which), key_of(root), file);
  if (!base_stamp || !manifest_stamp || base->is_null()) return base;
  JsonValue manifest = load(cache_of(m), key_of(root), manifest_file, false);
  if (!overlay_applies(*base, *manifest)) return base;
  // The document made over the same file under an earlier manifest (another process's update
  // since): brought up to date in place when no reader holds it any more.
  std::shared_ptr<json> earlier;
  JsonValue earlier_manifest;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(key_of(root));
        it != c.entries.end() && it->second.base == *base_stamp && it->second.manifest_doc) {
      earlier_manifest = it->second.manifest_doc;
      JsonValue v = std::move(it->second.value);
      c.entries.erase(it);
      if (v.use_count() == 1) earlier = std::const_pointer_cast<json>(std::move(v));
    }
  }
  std::shared_ptr<json> made = earlier ? delta(root, std::move(earlier), *earlier_manifest, *manifest) : nullptr;
  if (!made) made = compose(root, *base, *manifest);
  // A newer shard that cannot be taken: the file as it is (the health check reports the rest).
  if (!made) return base;
  JsonValue value = std::move(made);
  std::lock_guard lock(c.mu);
  c.entries.insert_or_assign(key_of(root), Current{*base_stamp, *manifest_stamp, value, manifest});
  return value;
}

}  // namespace

JsonValue load_aoci_json(const fs::path& root) {
  return load_current(IndexJsonCache::aoci, root, aoci_json_path(root), overlay_full_index, overlay_full_index_delta);
}
JsonValue load_chunks_json(const fs::path& root) {
  return load_current(IndexJsonCache::chunks, root, chunks_json_path(root), overlay_chunks, overlay_chunks_delta);
}
JsonValue load_query_cache_json(const fs::path& root) {
  return load_current(IndexJsonCache::query_cache, root, query_cache_path(root), overlay_query_cache,
                      overlay_query_cache_delta);
}

JsonValue cached_current_json(IndexJsonCache which, const fs::path& root) {
  if (!has_current(which)) return nullptr;
  const auto base_stamp = core::file_stamp(file_of(which, root));
  const auto manifest_stamp = core::file_stamp(file_of(manifest_of(which), root));
  if (!base_stamp) return nullptr;
  if (manifest_stamp) {
    CurrentCache& c = current_of(which);
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(key_of(root));
        it != c.entries.end() && it->second.base == *base_stamp && it->second.manifest == *manifest_stamp)
      return it->second.value;
  }
  Cache& c = cache_of(which);
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key_of(root));
  return it != c.entries.end() && it->second.stamp == *base_stamp ? it->second.value : nullptr;
}

void store_current_json(IndexJsonCache which, const fs::path& root, json doc) {
  if (!has_current(which)) return;
  forget_current(which, root);
  const auto base_stamp = core::file_stamp(file_of(which, root));
  const IndexJsonCache m = manifest_of(which);
  const auto manifest_stamp = core::file_stamp(file_of(m, root));
  if (!base_stamp || !manifest_stamp || doc.is_null()) return;
  // The manifest as the update wrote it, for the next reader's delta.
  JsonValue manifest = load(cache_of(m), key_of(root), file_of(m, root), false);
  if (manifest->is_null()) manifest = nullptr;
  CurrentCache& c = current_of(which);
  std::lock_guard lock(c.mu);
  c.entries.insert_or_assign(key_of(root),
                             Current{*base_stamp, *manifest_stamp, std::make_shared<json>(std::move(doc)), manifest});
}
JsonValue load_json_file_cached(const fs::path& file) { return load(path_cache(), key_of(file), file); }

void count_cache_lookup(bool hit) { (hit ? hits() : misses()).fetch_add(1, std::memory_order_relaxed); }

json cache_stats_json() {
  std::size_t entries = 0;
  auto count = [&](Cache& c) {
    std::lock_guard lock(c.mu);
    entries += c.entries.size();
  };
  for (auto which : {IndexJsonCache::aoci, IndexJsonCache::query_cache, IndexJsonCache::chunks,
                     IndexJsonCache::shards_manifest})
    count(cache_of(which));
  count(path_cache());
  return json{{"entries", entries},
              {"hits", hits().load(std::memory_order_relaxed)},
              {"misses", misses().load(std::memory_order_relaxed)},
              {"version", 2}};
}

namespace {

fs::path file_of(IndexJsonCache which, const fs::path& root) {
  switch (which) {
    case IndexJsonCache::aoci: return aoci_json_path(root);
    case IndexJsonCache::chunks: return chunks_json_path(root);
    case IndexJsonCache::query_cache: return query_cache_path(root);
    case IndexJsonCache::shards_manifest: return index_shards_manifest_path(root);
    case IndexJsonCache::chunk_shards_manifest: return chunk_shards_manifest_path(root);
  }
  return {};
}

}  // namespace

JsonValue cached_json(IndexJsonCache which, const fs::path& root) {
  Cache& c = cache_of(which);
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key_of(root));
  return it == c.entries.end() ? nullptr : it->second.value;
}

void forget_cached_json(IndexJsonCache which, const fs::path& root) {
  forget_current(which, root);
  Cache& c = cache_of(which);
  std::lock_guard lock(c.mu);
  c.entries.erase(key_of(root));
}

std::shared_ptr<json> take_cached_json(IndexJsonCache which, const fs::path& root, JsonValue& held) {
  if (!held || held == null_value()) return nullptr;
  if (has_current(which)) {
    CurrentCache& c = current_of(which);
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(key_of(root)); it != c.entries.end() && it->second.value == held) c.entries.erase(it);
  }
  {
    Cache& c = cache_of(which);
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(key_of(root)); it != c.entries.end() && it->second.value == held) c.entries.erase(it);
  }
  // Out of the cache, the value gains no new holder: one held is held by the caller alone. Every
  // value of the caches was made as a mutable json, so changing it through the cast is sound.
  if (held.use_count() != 1) return nullptr;
  return std::const_pointer_cast<json>(std::move(held));
}

void store_written_json(IndexJsonCache which, const fs::path& root, json doc) {
  forget_cached_json(which, root);
  forget_current(which, root);
  const auto stamp = core::file_stamp(file_of(which, root));
  if (!stamp) return;
  Cache& c = cache_of(which);
  // Stored as the loader would: a null document is no usable file.
  JsonValue value = doc.is_null() ? null_value() : std::make_shared<json>(std::move(doc));
  if (value == null_value() && !c.keeps_failures) return;
  store(c, key_of(root), *stamp, std::move(value));
}

void testing::reset_json_file_cache() {
  for (auto which : {IndexJsonCache::aoci, IndexJsonCache::chunks, IndexJsonCache::query_cache,
                     IndexJsonCache::shards_manifest, IndexJsonCache::chunk_shards_manifest}) {
    Cache& c = cache_of(which);
    std::lock_guard lock(c.mu);
    c.entries.clear();
    if (has_current(which)) {
      std::lock_guard current_lock(current_of(which).mu);
      current_of(which).entries.clear();
    }
  }
  {
    std::lock_guard lock(path_cache().mu);
    path_cache().entries.clear();
  }
  hits().store(0);
  misses().store(0);
}

}  // namespace qyx::index
