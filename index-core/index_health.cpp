// The chunk store's health check (see index_health.hpp).
#include "index-core/index_health.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "index-core/index_files.hpp"
#include "index-core/json_member.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"

namespace qyx::index {

using nlohmann::json;

std::uint64_t index_file_age_secs(const fs::path& file, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return kUnknownFileAge;
  const auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  if (mtime > at) return kUnknownFileAge;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(at - mtime).count());
}

bool is_regular_file_at(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> shard_file_size(const fs::path& dir, const std::string& name) {
  if (!is_plain_shard_name(name)) return std::nullopt;
  struct stat st {};
  if (::stat((dir / name).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

json check_index_health(const fs::path& root, std::chrono::system_clock::time_point now) {
  const JsonValue manifest = load_chunk_shards_manifest(root);
  static const json kNone;
  const json& m = manifest ? *manifest : kNone;
  const json& version = json_member(m, "version");
  const json& layers = json_member(m, "layers");
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1 || !layers.is_object()) {
    struct stat st {};
    const fs::path legacy = chunks_json_path(root);
    const bool present = is_regular_file_at(legacy);
    const std::uint64_t bytes = ::stat(legacy.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return json{{"layers", 0}, {"legacy_bytes", bytes}, {"ok", true}, {"source", present ? "chunks.json" : "absent"}};
  }
  const fs::path dir = qyx_dir(root) / kChunkShardsDir;
  json missing = json::array(), mismatch = json::array(), names = json::array();
  std::uint64_t ok = 0;
  for (auto it = layers.begin(); it != layers.end(); ++it) {
    names.push_back(it.key());
    const json& shard = json_member(it.value(), "shard");
    const std::string name = shard.is_string() ? shard.get<std::string>() : std::string();
    const auto size = shard_file_size(dir, name);
    if (!size) {
      missing.push_back(json{{"layer", it.key()}, {"shard", name}});
      continue;
    }
    const json& bytes = json_member(it.value(), "bytes");
    const std::uint64_t expected = bytes.is_number_unsigned() ? bytes.get<std::uint64_t>() : 0;
    if (*size == expected)
      ++ok;
    else
      mismatch.push_back(json{{"actual", *size}, {"expected", bytes}, {"layer", it.key()}});
  }
  const json& stats = json_member(m, "stats");
  return json{{"age_secs", index_file_age_secs(chunk_shards_manifest_path(root), now)},
              {"chunks", json_member(stats, "chunks")},
              {"complete", json_member(m, "complete")},
              {"files", json_member(stats, "files")},
              {"health", {{"check", "stat"}, {"missing", std::move(missing)}, {"ok", ok}, {"size_mismatch", std::move(mismatch)}}},
              {"indexed_at", json_member(m, "indexed_at")},
              {"layer_names", std::move(names)},
              {"layers", layers.size()},
              {"ok", true},
              {"path", chunk_shards_manifest_path(root).string()},
              {"source", "chunks.shards"}};
}

std::uint64_t aoci_json_age_secs(const fs::path& root, std::chrono::system_clock::time_point now) {
  return index_file_age_secs(aoci_json_path(root), now);
}

std::vector<std::string> list_layer_shard_files(const fs::path& root) {
  std::vector<std::string> names;
  DIR* d = ::opendir((qyx_dir(root) / kLayerShardsDir).c_str());
  if (!d) return names;
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(".json") || name == "manifest.json") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qyx::index
