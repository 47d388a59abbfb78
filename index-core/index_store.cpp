// Stand-in storage of the code index (see index_store.hpp).
#include "index-core/index_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = -1;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size)};
}

std::string entry_layer(const std::string& path, const json& entry) {
  if (entry.is_object()) {
    auto it = entry.find("layer");
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return layer_of_path(path);
}

// Writes `bytes` unless the file already holds exactly them; true when it wrote.
std::expected<bool, std::string> write_if_changed(const fs::path& file, const std::string& bytes) {
  if (auto st = stamp_of(file); st && st->size == static_cast<std::int64_t>(bytes.size())) {
    if (auto old = core::read_file(file); old && *old == bytes) return false;
  }
  if (auto w = write_file_atomic(file, bytes); !w) return std::unexpected(w.error());
  return true;
}

struct ShardSet {
  std::map<std::string, json> layers;  // layer -> {path: value}
};

// Chunk sets by the layer of their path.
ShardSet split_by_layer(const json& files) {
  ShardSet set;
  if (!files.is_object()) return set;
  for (auto it = files.begin(); it != files.end(); ++it) {
    std::string layer = layer_of_path(it.key());
    auto [slot, fresh] = set.layers.try_emplace(layer, json::object());
    slot->second[it.key()] = it.value();
  }
  return set;
}

}  // namespace

std::expected<void, std::string> write_aoci_json(const fs::path& root, const json& doc) {
  static constexpr const char* kOrder[] = {"version", "project", "indexed_at", "stats", "layers", "files"};
  std::string out;
  core::JsonWriter w(out, true);
  w.begin_object();
  for (const char* k : kOrder) {
    if (auto it = doc.find(k); it != doc.end()) {
      w.key(k);
      w.value(*it);
    }
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    bool listed = false;
    for (const char* k : kOrder) listed = listed || it.key() == k;
    if (!listed) {
      w.key(it.key());
      w.value(it.value());
    }
  }
  w.end_object();
  if (auto d = ensure_index_dir(root); !d) return std::unexpected(d.error());
  if (auto r = write_file_atomic(aoci_json_path(root), out); !r) return std::unexpected(r.error());
  store_written_json(IndexJsonCache::aoci, root, doc);
  return {};
}

std::expected<void, std::string> write_chunks_json(const fs::path& root, const json& chunk_map,
                                                   std::string_view indexed_at, bool complete) {
  std::string out;
  core::JsonWriter w(out, true);
  w.begin_object();
  w.key("version");
  w.integer(1);
  w.key("indexed_at");
  w.string(indexed_at);
  w.key("complete");
  w.boolean(complete);
  w.key("files");
  w.value(chunk_map.is_object() ? chunk_map : json::object());
  w.end_object();
  if (auto d = ensure_index_dir(root); !d) return std::unexpected(d.error());
  if (auto r = write_file_atomic(chunks_json_path(root), out); !r) return std::unexpected(r.error());
  store_written_json(IndexJsonCache::chunks, root, json{{"version", 1},
                                     {"indexed_at", indexed_at},
                                     {"complete", complete},
                                     {"files", chunk_map.is_object() ? chunk_map : json::object()}});
  return {};
}

std::expected<json, std::string> write_chunk_shards(const fs::path& root, const json& chunk_map,
                                                    std::string_view indexed_at, bool complete) {
  auto dir = ensure_index_dir(root, kChunkShardsDir);
  if (!dir) return std::unexpected(dir.error());
  ShardSet set = split_by_layer(chunk_map);
  json manifest{{"version", 1}, {"indexed_at", indexed_at}, {"complete", complete}, {"layers", json::object()}};
  for (auto& [layer, files] : set.layers) {
    const std::string name = shard_file_stem(layer) + ".json";
    const std::size_t count = files.size();
    const std::string bytes = core::json_pretty(json{{"layer", layer}, {"files", std::move(files)}});
    if (auto r = write_if_changed(*dir / name, bytes); !r) return std::unexpected(r.error());
    manifest["layers"][layer] = {{"file", name}, {"size", bytes.size()}, {"files", count}};
  }
  if (auto r = write_file_atomic(*dir / "manifest.json", core::json_pretty(manifest)); !r)
    return std::unexpected(r.error());
  forget_cached_json(IndexJsonCache::chunk_shards_manifest, root);
  return manifest;
}

json build_query_cache(const json& doc) {
  json files = json::object();
  if (auto it = doc.find("files"); it != doc.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e->is_object()) continue;
      json entry = json::object();
      entry["layer"] = entry_layer(e.key(), *e);
      if (auto d = e->find("symbols_detail"); d != e->end()) entry["symbols_detail"] = *d;
      files[e.key()] = std::move(entry);
    }
  }
  return json{{"version", 1}, {"indexed_at", doc.value("indexed_at", "")}, {"files", std::move(files)}};
}

std::expected<void, std::string> write_query_cache(const fs::path& root, const json& query_doc) {
  if (auto d = ensure_index_dir(root); !d) return std::unexpected(d.error());
  if (auto r = write_file_atomic(query_cache_path(root), core::json_compact(query_doc)); !r)
    return std::unexpected(r.error());
  forget_cached_json(IndexJsonCache::query_cache, root);
  return {};
}

std::optional<fs::path> acquire_index_lock(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(qyx_dir(root), ec);
  const fs::path lock = index_lock_path(root);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      [[maybe_unused]] auto n = ::write(fd, pid.data(), pid.size());
      ::close(fd);
      return lock;
    }
    // Any failure but an existing lock will not go away by waiting.
    if (errno != EEXIST) return std::nullopt;
    struct stat st {};
    bool stale = false;
    if (::stat(lock.c_str(), &st) == 0) {
      const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      const auto now = std::chrono::system_clock::now();
      stale = mtime <= now && now - mtime >= std::chrono::seconds(31);
    }
    if (stale) {
      ::unlink(lock.c_str());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

namespace {

// Whole seconds from the file's modification time to `now`; nothing when unreadable or later.
std::optional<std::uint64_t> age_of(const fs::path& file, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
}

}  // namespace

json index_status_report(const fs::path& root, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const bool dirty = fs::is_regular_file(qyx_dir(root) / "index.dirty.json", ec);
  const fs::path manifest_path = index_shards_manifest_path(root);
  std::string state;
  fs::path aged;
  if (fs::exists(manifest_path, ec)) {
    aged = manifest_path;
    auto manifest = load_shards_manifest(root);
    if (!manifest->is_object()) {
      state = "corrupt";
    } else {
      auto c = manifest->find("complete");
      const bool complete = c == manifest->end() || !c->is_boolean() || c->get<bool>();
      bool whole = true;
      if (auto layers = manifest->find("layers"); layers != manifest->end() && layers->is_object()) {
        for (const auto& shard : *layers) {
          if (!shard.is_object() || !shard.contains("shard") || !shard["shard"].is_string()) {
            whole = false;
            continue;
          }
          const fs::path file = manifest_path.parent_path() / shard["shard"].get<std::string>();
          auto st = stamp_of(file);
          if (!st || !shard.contains("bytes") || !shard["bytes"].is_number_unsigned() ||
              static_cast<std::uint64_t>(st->size) != shard["bytes"].get<std::uint64_t>())
            whole = false;
        }
      }
      state = !complete ? "building" : whole ? "ready" : "degraded";
    }
  } else if (fs::exists(aoci_json_path(root), ec)) {
    aged = aoci_json_path(root);
    state = load_aoci_json(root)->is_object() ? "ready" : "corrupt";
  } else {
    state = "absent";
  }
  std::uint64_t age = 0;
  if (state != "absent") age = age_of(aged, now).value_or(999999);
  return json{{"state", state}, {"ready", state == "ready"}, {"dirty", dirty}, {"age_secs", age}};
}

json lookup_symbols_detail(std::string_view root_text, std::string_view query, std::size_t limit) {
  if (limit == 0) limit = 1;
  const fs::path root{std::string(root_text)};
  auto doc = load_query_cache_json(root);
  bool use_query = false;
  if (doc->is_object()) {
    if (auto f = doc->find("files"); f != doc->end() && f->is_object())
      for (const auto& e : *f)
        if (e.is_object() && e.contains("symbols_detail")) {
          use_query = true;
          break;
        }
  }
  if (!use_query) doc = load_aoci_json(root);
  if (doc->is_null()) return json{{"error", "index не построен"}, {"ok", false}, {"state", "absent"}};

  std::error_code ec;
  std::optional<fs::file_time_type> index_time;
  if (auto t = fs::last_write_time(aoci_json_path(root), ec); !ec) index_time = t;

  auto files = doc->is_object() ? doc->find("files") : doc->end();
  if (!doc->is_object() || files == doc->end() || !files->is_object() || files->empty())
    return json{{"ok", true}, {"source", "aoci"}, {"symbols", json::array()}, {"truncated", false}};

  const std::string needle = core::unicode_lower(core::trim_unicode(query));
  json symbols = json::array();
  bool has_detail = false;
  for (auto it = files->begin(); it != files->end() && symbols.size() < limit; ++it) {
    const json& entry = it.value();
    const json* detail = nullptr;
    if (entry.is_object()) {
      if (auto d = entry.find("symbols_detail"); d != entry.end()) {
        has_detail = true;
        detail = &*d;
      }
    }
    if (index_time) {
      auto t = fs::last_write_time(root / it.key(), ec);
      if (!ec && t > *index_time) return json{{"error", "файл новее индекса"}, {"ok", false}, {"state", "stale"}};
    }
    if (!detail || !detail->is_array()) continue;
    for (const auto& sym : *detail) {
      if (!sym.is_object()) continue;
      auto name = sym.find("name");
      if (name == sym.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
      const std::string& text = name->get_ref<const std::string&>();
      if (!needle.empty()) {
        auto lower = core::unicode_lower_view(text);
        const std::string owned = lower ? std::string() : core::unicode_lower(text);
        if (!core::contains(lower ? *lower : std::string_view(owned), needle)) continue;
      }
      auto kind = sym.find("kind");
      auto line = sym.find("line");
      symbols.push_back(json{{"file", it.key()},
                             {"kind", kind != sym.end() && kind->is_string() ? kind->get<std::string>() : "fn"},
                             {"line", line != sym.end() && line->is_number_integer() && line->get<std::int64_t>() >= 0
                                          ? line->get<std::uint64_t>()
                                          : 0},
                             {"name", text}});
      if (symbols.size() >= limit) break;
    }
  }
  if (!has_detail) return json{{"error", "в индексе нет symbols_detail"}, {"ok", false}, {"state", "building"}};
  const bool truncated = symbols.size() == limit;
  return json{{"ok", true}, {"source", "aoci"}, {"symbols", std::move(symbols)}, {"truncated", truncated}};
}

}  // namespace qyx::index
