// The chunk store's health check (see index_health.hpp).
#include "index-core/index_health.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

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
  // This test comes first because the age is returned unsigned: a file time more than a second
  // ahead would otherwise give a negative count that wraps to a huge age. Equal times pass and
  // give 0.
  if (mtime > at) return kUnknownFileAge;
  // The difference is taken in nanoseconds and cut to seconds once. A file written at 10.9 s and
  // read at 12.1 s is 1.2 s old and gives 1; cutting both times first would give 2.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(at - mtime).count());
}

bool is_regular_file_at(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint64_t> shard_file_size(const fs::path& dir, const std::string& name) {
  // The name is tested before it is joined, because joining an absolute path with `/` would drop
  // `dir` altogether.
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
  // The type is tested before the value is read, since get throws on a value that is no number. A
  // version of 1.0, -1 or "1" therefore leads to the legacy report, not to an exception.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1 || !layers.is_object()) {
    struct stat st {};
    const fs::path legacy = chunks_json_path(root);
    const bool present = is_regular_file_at(legacy);
    const std::uint64_t bytes = ::stat(legacy.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return json{{"layers", 0}, {"legacy_bytes", bytes}, {"ok", true}, {"source", present ? "chunks.json" : "absent"}};
  }
  const fs::path dir = qyx_dir(root) / kChunkShardsDir;
  // Made as arrays explicitly, since a default json is null: a store with nothing wrong reports
  // empty lists.
  json missing = json::array(), mismatch = json::array(), names = json::array();
  std::uint64_t ok = 0;
  for (auto it = layers.begin(); it != layers.end(); ++it) {
    names.push_back(it.key());
    bool whole = true;
    for (const json* part : shard_parts(it.value())) {
      const json& shard = json_member(*part, "shard");
      const std::string name = shard.is_string() ? shard.get<std::string>() : std::string();
      const auto size = shard_file_size(dir, name);
      if (!size) {
        // An entry here means either no readable file or a name that is not a plain shard name;
        // shard_file_size answers both alike. The loop goes on, so each such part of the layer
        // gets its own entry.
        missing.push_back(json{{"layer", it.key()}, {"shard", name}});
        whole = false;
        continue;
      }
      const json& bytes = json_member(*part, "bytes");
      // A recorded size that is no unsigned integer is compared as 0, so a shard with content
      // lands in the mismatches, where `expected` shows the manifest's value as it stands.
      if (*size != (bytes.is_number_unsigned() ? bytes.get<std::uint64_t>() : 0)) {
        mismatch.push_back(json{{"actual", *size}, {"expected", bytes}, {"layer", it.key()}});
        whole = false;
      }
    }
    // Counts layers, not parts: a layer of three parts with one missing and one of the wrong size
    // adds one entry to each list and 0 here.
    ok += whole;
  }
  const json& stats = json_member(m, "stats");
  // The counts, `complete` and `indexed_at` are taken from the manifest, not recomputed. The outer
  // `ok` is true whatever was found; a reader must compare `health.ok`, the number of whole
  // layers, with `layers`.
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

namespace {

// Whether every shard the manifest lists is in `dir` with its recorded size.
bool listed_shards_whole(const JsonValue& manifest, const fs::path& dir) {
  if (!manifest || !manifest->is_object()) return false;
  const json& layers = json_member(*manifest, "layers");
  if (!layers.is_object()) return false;
  for (const auto& layer : layers)
    for (const json* part : shard_parts(layer)) {
      const json& shard = json_member(*part, "shard");
      const json& bytes = json_member(*part, "bytes");
      const auto size = shard_file_size(dir, shard.is_string() ? shard.get<std::string>() : std::string());
      // Stricter than check_index_health: a part without an unsigned recorded size fails here,
      // where the report compares it as 0. The first bad part settles the answer.
      if (!size || !bytes.is_number_unsigned() || *size != bytes.get<std::uint64_t>()) return false;
    }
  return true;
}

// A document that did not load and one that is not a JSON object both count as not there.
bool present(const JsonValue& doc) { return doc && doc->is_object(); }

// A file there, of another pass.
bool of_other_pass(const JsonValue& doc, const json& indexed_at) {
  // An absent document is not out of step, so index_pass_complete has to test presence separately.
  return present(doc) && json_member(*doc, "indexed_at") != indexed_at;
}

}  // namespace

json tail_indexed_at(const fs::path& file, std::string_view key) {
  constexpr std::size_t kTail = 256 * 1024;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return json();
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // Only the last 262144 bytes are read: a file of 300000 bytes is read from offset 37856, a
    // smaller one from its start.
    const std::size_t from = size > kTail ? size - kTail : 0;
    tail.resize(size - from);
    const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(from));
    // Cut to what was really read. A failed read leaves the text empty, so the key is not found
    // and the answer is null.
    tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  const auto at = tail.rfind(key);
  if (at == std::string::npos) return json();
  const auto open = tail.find('"', at + key.size());
  // A missing opening quote is passed on as npos, so the one test below covers both quotes.
  const auto close = open == std::string::npos ? open : tail.find('"', open + 1);
  if (close == std::string::npos) return json();
  // Both quotes are included, so the slice is a JSON string by itself. Parsing is told not to
  // throw: a slice cut short at an escaped quote gives a discarded value, which is no string and
  // so becomes null.
  json parsed = json::parse(std::string_view(tail).substr(open, close - open + 1), nullptr, false);
  return parsed.is_string() ? parsed : json();
}

json shard_head_indexed_at(const fs::path& file) {
  constexpr std::size_t kHead = 160;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return json();
  std::string head(kHead, '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // Drops the zero filling behind a file shorter than the buffer, so only bytes of the file are
  // searched.
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  constexpr std::string_view key = "\"indexed_at\":";
  const auto at = head.find(key);
  if (at == std::string::npos) return json();
  const auto close = head.find('"', at + key.size() + 1);
  // The order matters: a closing quote found further on proves that the index after the key lies
  // inside the buffer. The value must follow the colon directly, and one that runs past the bytes
  // read gives null.
  if (close == std::string::npos || head[at + key.size()] != '"') return json();
  // With the key at 13 and 13 characters long, the opening quote is at 26; for a value of three
  // characters the closing one is at 30, and the length is 30 - 13 - 13 + 1 = 5, quotes included.
  json parsed = json::parse(std::string_view(head).substr(at + key.size(), close - at - key.size() + 1), nullptr, false);
  return parsed.is_string() ? parsed : json();
}

bool newer_shards_in_step(const fs::path& root, const json& manifest, std::string_view dir) {
  const json& layers = json_member(manifest, "layers");
  if (!layers.is_object()) return true;
  const json full_at = full_index_at_of(manifest);
  for (const auto& record : layers)
    for (const json* part : shard_parts(record)) {
      const json at = shard_indexed_at_of(manifest, *part);
      // A part of the full pass is passed over without opening its file, so the cost grows only
      // with the parts written since.
      if (at == full_at) continue;
      const json& name = json_member(*part, "shard");
      if (!name.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>()) ||
          shard_head_indexed_at(qyx_dir(root) / dir / name.get_ref<const std::string&>()) != at)
        return false;
    }
  return true;
}

std::vector<std::string> index_files_out_of_step(const fs::path& root, const json& doc) {
  std::vector<std::string> out;
  const json& indexed_at = json_member(doc, "indexed_at");
  const JsonValue layers = load_shards_manifest(root);
  if (of_other_pass(layers, indexed_at)) out.push_back(std::string(kLayerShardsDir) + "/manifest.json");
  if (of_other_pass(load_chunk_shards_manifest(root), indexed_at))
    out.push_back(std::string(kChunkShardsDir) + "/manifest.json");
  // The current chunk store: chunks.json with the newer chunk shards over it.
  if (of_other_pass(load_chunks_json(root), indexed_at)) out.push_back(chunks_json_path(root).filename().string());
  // The query cache is of the pass, or of the full pass the layer shards lie over (an update
  // leaves it as that pass wrote it; its newer entries are in those shards).
  if (is_regular_file_at(query_cache_path(root))) {
    const json at = tail_indexed_at(query_cache_path(root), "\"indexed_at\":");
    // Say a full pass F was followed by an update U, and `doc` and the layer manifest both name U.
    // A cache of U or F is in step, one of an earlier pass is listed. If the layer manifest is
    // absent or not of U, only a cache of U will do. The presence test also guards the dereference
    // at the end.
    if (at != indexed_at && (!present(layers) || of_other_pass(layers, indexed_at) || at != full_index_at_of(*layers)))
      out.push_back(query_cache_path(root).filename().string());
  }
  return out;
}

bool index_pass_complete(const fs::path& root, const json& doc) {
  const JsonValue layers = load_shards_manifest(root), chunks = load_chunk_shards_manifest(root);
  // The shard checks come last since they stat each listed shard; a failure before them saves that
  // work.
  return index_files_out_of_step(root, doc).empty() && present(layers) && present(chunks) &&
         present(load_chunks_json(root)) && is_regular_file_at(query_cache_path(root)) &&
         listed_shards_whole(layers, qyx_dir(root) / kLayerShardsDir) &&
         listed_shards_whole(chunks, qyx_dir(root) / kChunkShardsDir);
}

json aoci_json_indexed_at(const fs::path& root) {
  // Written with two-space indentation and its keys in ascending order: its own "indexed_at" is
  // the one line after "files" that begins with two blanks and that key.
  if (json at = tail_indexed_at(aoci_json_path(root), "\n  \"indexed_at\": "); at.is_string()) return at;
  // Reached when the tail gave no string, as with another layout; this way goes through the whole
  // document.
  const JsonValue doc = load_aoci_json_file(root);
  return doc ? json_member(*doc, "indexed_at") : json();
}

bool manifests_of_one_pass(const fs::path& root) {
  const JsonValue layers = load_shards_manifest(root);
  const JsonValue chunks = load_chunk_shards_manifest(root);
  if (!layers || layers->is_null()) return false;
  const json& at = json_member(*layers, "indexed_at");
  // An index of the form before chunk shards has no chunk manifest to compare.
  if (chunks && !chunks->is_null() && json_member(*chunks, "indexed_at") != at) return false;
  // aoci.json is of the pass, or the full pass the shards lie over (an update leaves it).
  if (!is_regular_file_at(aoci_json_path(root))) return true;
  const json full = aoci_json_indexed_at(root);
  if (at == full) return true;
  // The string test keeps a missing time from matching a missing full time. The shard heads are
  // read only once aoci.json is known to be of the full pass the layer manifest names.
  return full.is_string() && full == full_index_at_of(*layers) && newer_shards_in_step(root, *layers, kLayerShardsDir) &&
         (!chunks || chunks->is_null() || newer_shards_in_step(root, *chunks, kChunkShardsDir));
}


std::uint64_t aoci_json_age_secs(const fs::path& root, std::chrono::system_clock::time_point now) {
  return index_file_age_secs(aoci_json_path(root), now);
}

std::vector<std::string> list_layer_shard_files(const fs::path& root) {
  std::vector<std::string> names;
  DIR* d = ::opendir((qyx_dir(root) / kLayerShardsDir).c_str());
  if (!d) return names;
  // This descriptor belongs to the directory stream and is closed with it by closedir; it must not
  // be closed separately.
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(".json") || name == "manifest.json") continue;
    struct stat st {};
    // Looks the name up relative to the open folder; the flag 0 makes it follow links.
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    // The name is copied, since the entry's buffer may be overwritten by the next readdir.
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives names in no set order, so sorting is what makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qyx::index
