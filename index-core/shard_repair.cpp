// Shard verification and repair (see shard_repair.hpp).
#include "index-core/shard_repair.hpp"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <set>

#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/time.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/index_build.hpp"
#include "index-core/edge_table.hpp"
#include "index-core/index_debris.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_member.hpp"
#include "index-core/index_health.hpp"
#include "index-core/index_lock.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/symbol_table.hpp"
#include "index-core/token_file.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

std::uint64_t array_size(const json& entry, const char* key) {
  const json& a = json_member(entry, key);
  return a.is_array() ? a.size() : 0;
}

std::uint64_t issue_count(const json& verify) {
  const json& issues = json_member(verify, "issues");
  return issues.is_array() ? issues.size() : 0;
}

bool verify_ok(const json& verify) {
  const json& ok = json_member(verify, "ok");
  return ok.is_boolean() && ok.get<bool>();
}

bool has_issue(const json& verify, std::string_view kind) {
  const json& issues = json_member(verify, "issues");
  if (issues.is_array())
    for (const auto& i : issues)
      if (json_member(i, "kind") == kind) return true;
  return false;
}

json nothing_to_repair(json verify) {
  return json{{"ok", true}, {"reason", "shards уже целые"}, {"repaired", false}, {"verify", std::move(verify)}};
}

// The index document the layer shard writer takes, made from the full index without a scan;
// its `indexed_at` is the full index's, not renewed.
json repair_document(const fs::path& root, const json& full) {
  const json& files = json_member(full, "files");
  json layers = json::object();
  std::uint64_t symbols = 0, edges = 0;
  for (const auto& e : files) {
    const json& l = json_member(e, "layer");
    auto& count = layers[l.is_string() ? l.get<std::string>() : std::string()];
    count = (count.is_number_unsigned() ? count.get<std::uint64_t>() : 0) + 1;
    symbols += array_size(e, "symbols");
    edges += array_size(e, "deps");
  }
  return json{{"files", files},
              {"indexed_at", json_member(full, "indexed_at")},
              {"layers", std::move(layers)},
              {"project", root.string()},
              {"stats", {{"edges", edges}, {"files", files.size()}, {"symbols", symbols}}},
              {"version", 1}};
}

// The writing steps of a repair from a usable full index; the caller holds both locks.
std::expected<void, std::string> rewrite_from_full_index(const fs::path& root, const json& full,
                                                         std::uint64_t issues) {
  const json doc = repair_document(root, full);
  const json builder{{"build_ms", 0},
                     {"mode", "repair"},
                     {"repaired_at", core::now_rfc3339()},
                     {"repaired_from", "aoci.json"},
                     {"repaired_issues", issues}};
  if (auto w = write_index_shards(root, doc, "repair", builder); !w) return std::unexpected(w.error());
  // Chunk and query-cache write failures stay visible through the second verification.
  if (JsonValue store = load_chunks_json(root); json_member(*store, "files").is_object()) {
    const json& complete = json_member(*store, "complete");
    const json& at = json_member(*store, "indexed_at");
    (void)write_chunk_shards(root, json_member(*store, "files"), at.is_string() ? at.get_ref<const std::string&>() : "",
                             complete.is_boolean() ? complete.get<bool>() : true);
  }
  if (load_query_cache_json(root)->is_null()) (void)write_query_cache(root, build_query_cache(doc));
  return {};
}

}  // namespace

json verify_shards(const fs::path& root) {
  const JsonValue manifest = load_shards_manifest(root);
  const json& m = *manifest;
  const json& layers = json_member(m, "layers");
  const json& index_version = json_member(m, "index_version");
  if (!layers.is_object() || !index_version.is_number_unsigned() ||
      index_version.get<std::uint64_t>() < static_cast<std::uint64_t>(kShardIndexVersion)) {
    const bool legacy_aoci = is_regular_file_at(aoci_json_path(root));
    const auto legacy_shards = list_layer_shard_files(root);
    return json{{"index_version", kShardIndexVersion},
                {"issues", json::array({{{"detail", "manifest отсутствует или старого формата"}, {"kind", "manifest"}}})},
                {"legacy_aoci_json", legacy_aoci},
                {"legacy_shards", legacy_shards},
                {"manifest", false},
                {"manifest_version", json_member(m, "version")},
                {"needs_migration", legacy_aoci || !legacy_shards.empty()},
                {"ok", false},
                {"state", m.is_null() ? "absent" : "incompatible"}};
  }

  const fs::path dir = qyx_dir(root) / kLayerShardsDir;
  json issues = json::array();
  std::uint64_t shards_ok = 0;
  std::set<std::string> named;
  for (auto it = layers.begin(); it != layers.end(); ++it) {
    const std::vector<const json*> parts = shard_parts(it.value());
    if (parts.empty()) issues.push_back(json{{"kind", "missing"}, {"layer", it.key()}, {"shard", ""}});
    std::size_t whole = 0;
    for (const json* part : parts) {
      const json& shard = json_member(*part, "shard");
      const std::string name = shard.is_string() ? shard.get<std::string>() : std::string();
      if (shard.is_string()) named.insert(name);
      const auto size = shard_file_size(dir, name);
      if (!size) {
        issues.push_back(json{{"kind", "missing"}, {"layer", it.key()}, {"shard", name}});
        continue;
      }
      const json& bytes = json_member(*part, "bytes");
      if (*size != (bytes.is_number_unsigned() ? bytes.get<std::uint64_t>() : 0)) {
        issues.push_back(json{{"actual", *size}, {"expected", bytes}, {"kind", "size"}, {"layer", it.key()}, {"shard", name}});
        continue;
      }
      // The hash covers the head: a part of another pass than its record's differs from it too.
      const auto content = platform::read_qyx_file(dir / name);
      const std::string actual = content ? core::fnv1a64_hex(*content) : std::string();
      const json& hash = json_member(*part, "hash");
      if (actual != (hash.is_string() ? hash.get_ref<const std::string&>() : std::string()))
        issues.push_back(json{{"actual", actual}, {"expected", hash}, {"kind", "hash"}, {"layer", it.key()}, {"shard", name}});
      else
        ++whole;
    }
    if (!parts.empty() && whole == parts.size()) ++shards_ok;
    // The layer's symbol, link and token files, when its record names them (an index of the form
    // before them has none, and its lookups and queries read the documents).
    auto check_named = [&](const char* key, const char* hash_key, const char* kind, std::string (*hash_of)(std::string_view)) {
      const json& file = json_member(it.value(), key);
      if (!file.is_string()) return;
      const std::string name = file.get<std::string>();
      named.insert(name);
      const auto content = is_plain_shard_name(name) ? platform::read_qyx_file(dir / name) : std::nullopt;
      const json& hash = json_member(it.value(), hash_key);
      if (!content || hash_of(*content) != (hash.is_string() ? hash.get_ref<const std::string&>() : std::string()))
        issues.push_back(json{{"kind", kind}, {"layer", it.key()}, {"shard", name}});
    };
    check_named(kSymbolFileKey, kSymbolHashKey, "symbols", [](std::string_view b) { return core::fnv1a64_hex(b); });
    check_named(kLinkFileKey, kLinkHashKey, "symbols", [](std::string_view b) { return core::fnv1a64_hex(b); });
    check_named(kTokenFileKey, kTokenHashKey, "tokens", token_file_hash);
  }
  // A symbol file no record names is harmless (no reader opens it unnamed): the next writer's
  // clean-up removes it, as it removes one a writer stopped after its manifest left.
  json stale = json::array();
  for (auto& name : list_layer_shard_files(root))
    if (!named.contains(name)) stale.push_back(std::move(name));
  if (!stale.empty()) issues.push_back(json{{"files", stale}, {"kind", "stale"}});
  // Each layer's edge file, when its record names one (readers of an index without them read
  // the documents).
  for (auto it = layers.begin(); it != layers.end(); ++it)
    if (const json& edges = json_member(it.value(), kEdgeFileKey); edges.is_string()) {
      const std::string& name = edges.get_ref<const std::string&>();
      const json& hash = json_member(it.value(), kEdgeHashKey);
      if (!hash.is_string() || !is_plain_shard_name(name) || file_hash_of(dir / name) != hash.get_ref<const std::string&>())
        issues.push_back(json{{"kind", "edges"}, {"layer", it.key()}, {"shard", name}});
    }
  if (index_version.get<std::uint64_t>() != static_cast<std::uint64_t>(kShardIndexVersion))
    issues.push_back(json{{"expected", kShardIndexVersion}, {"kind", "version"}, {"manifest_version", index_version}});
  json chunks = check_index_health(root);
  if (const json& health = json_member(chunks, "health"); json_member(chunks, "source") == "chunks.shards" &&
                                                     (!json_member(health, "missing").empty() ||
                                                      !json_member(health, "size_mismatch").empty()))
    issues.push_back(json{{"health", health}, {"kind", "chunk_shards"}});
  // Every file of one pass: a writer stopped after aoci.json leaves the rest of an older one.
  if (JsonValue full = load_aoci_json(root); full && json_member(*full, "files").is_object())
    if (auto mixed = index_files_out_of_step(root, *full); !mixed.empty())
      issues.push_back(json{{"files", mixed}, {"indexed_at", json_member(*full, "indexed_at")}, {"kind", "mixed_build"}});
  // Temporaries of writers that were stopped mid-write and no longer run.
  if (auto temps = stale_index_temporaries(root, false); !temps.empty()) {
    json files = json::array();
    std::uint64_t bytes = 0;
    for (const auto& t : temps) {
      files.push_back(t.path);
      bytes += t.bytes;
    }
    issues.push_back(json{{"bytes", bytes}, {"files", std::move(files)}, {"kind", "temporaries"}});
  }
  const bool ok = issues.empty();
  return json{{"aged_secs", shards_manifest_age_secs(root)},
              {"chunks", std::move(chunks)},
              {"index_version", kShardIndexVersion},
              {"issues", std::move(issues)},
              {"layers", layers.size()},
              {"manifest", true},
              {"manifest_version", json_member(m, "version")},
              {"ok", ok},
              {"path", index_shards_manifest_path(root).string()},
              {"shards_ok", shards_ok},
              {"stale", std::move(stale)}};
}

std::expected<json, std::string> repair_index_shards(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected("project не найден: " + root.string());
  json before = verify_shards(root);
  if (verify_ok(before)) return nothing_to_repair(std::move(before));

  {
    // The writing steps hold what a build holds, so that a build of this project in this or
    // another process is never overlapped: its shards are verified again once it is done.
    std::lock_guard process_lock(index_build_mutex());
    auto lock = IndexLock::acquire(root);
    if (!lock) return std::unexpected(lock.error());
    before = verify_shards(root);
    if (verify_ok(before)) return nothing_to_repair(std::move(before));
    const std::uint64_t issues = issue_count(before);
    // Debris of stopped writers goes first; when it was all that was wrong, nothing is rewritten.
    const std::uint64_t removed = remove_stale_index_temporaries(root);
    if (removed > 0)
      if (json after = verify_shards(root); verify_ok(after))
        return json{{"issues_before", issues}, {"ok", true}, {"removed_temporaries", removed}, {"repaired", true},
                    {"verify_after", std::move(after)}};
    JsonValue full = load_aoci_json(root);
    // Files of two passes: only a build makes every derived file again from the tree. So also
    // after updates (newer shards lie over aoci.json): a repair from that file alone would take
    // the index back to the last full pass.
    if (json_member(*full, "files").is_object() && !has_issue(before, "mixed_build") &&
        json_member(*load_aoci_json_file(root), "indexed_at") == json_member(*full, "indexed_at")) {
      if (auto w = rewrite_from_full_index(root, *full, issues); !w) return std::unexpected(w.error());
      json after = verify_shards(root);
      const bool ok = verify_ok(after);
      return json{{"issues_before", issues}, {"ok", ok}, {"rebuilt_from", "aoci.json"}, {"repaired", true},
                  {"verify_after", std::move(after)}};
    }
  }
  const std::uint64_t issues = issue_count(before);
  auto built = build_index(root, BuildOptions{});
  if (!built) return std::unexpected(built.error());
  json after = verify_shards(root);
  const bool ok = verify_ok(after);
  return json{{"build", std::move(*built)}, {"issues_before", issues}, {"ok", ok}, {"rebuilt_from", "scan"},
              {"repaired", true}, {"verify_after", std::move(after)}};
}

}  // namespace qyx::index
