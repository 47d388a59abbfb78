// Reading the chunk store (see chunk_reading.hpp).
#include "index-core/chunk_reading.hpp"

#include <algorithm>

#include "common/core/strings.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_health.hpp"
#include "index-core/json_member.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// The fallbacks gather at most this many chunks of the whole project before they filter.
constexpr std::uint64_t kFallbackLimit = 8000;
// Goes out in the reply of a layer whose shard file does not load, so callers may show it to a
// user.
constexpr const char* kRepairHint = "repair_shards или полный rebuild";

// Gives back a reference either to `v` itself or to one shared empty object, so callers can
// iterate without a type test. The result is valid no longer than `v`.
const json& object_or_empty(const json& v) {
  static const json kEmpty = json::object();
  return v.is_object() ? v : kEmpty;
}

// A value that is not a boolean is neither false nor true here. A store whose `complete` is null
// or a string therefore passes as not partial, while a reply must hold a real `true` in `ok` to be
// used.
bool is_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }
bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

fs::path chunk_shards_dir(const fs::path& root) { return qyx_dir(root) / kChunkShardsDir; }

// The chunk manifest when it has `version` 1 and a `layers` object.
JsonValue usable_manifest(const fs::path& root) {
  JsonValue m = load_chunk_shards_manifest(root);
  const json& v = json_member(*m, "version");
  // The type is tested before get, which throws on a string. A version written as "1" or 1.0 makes
  // the manifest unusable instead of raising an error.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() != 1 || !json_member(*m, "layers").is_object()) return nullptr;
  return m;
}

json empty_reply(const char* state) {
  return json{{"chunks", json::array()}, {"count", 0}, {"ok", false}, {"state", state}};
}

void append_all(json& into, json&& more) {
  for (auto& c : more) into.push_back(std::move(c));
}

}  // namespace

std::vector<std::string> normalize_path_list(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& raw : paths) {
    std::string p(core::trim_unicode(raw));
    // Backslashes are turned before the prefix is looked for, so ".\src\a.cpp" first becomes
    // "./src/a.cpp" and then "src/a.cpp". A path that is just "./" ends up empty and is dropped;
    // order and duplicates are kept.
    for (char& c : p)
      if (c == '\\') c = '/';
    std::string_view v = p;
    while (v.starts_with("./")) v.remove_prefix(2);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

json chunk_to_json(const json& files, std::uint64_t limit, const std::set<std::string>* filter) {
  json out = json::array();
  // A limit of 0 gives an empty array, not one chunk: callers pass what is left of their own
  // limit, and that may be nothing.
  if (!files.is_object() || limit == 0) return out;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (filter && !filter->contains(it.key())) continue;
    const json& chunks = json_member(it.value(), "chunks");
    if (!chunks.is_array()) continue;
    for (const auto& c : chunks) {
      // Tested before the push, and returning leaves both loops, so the limit holds over all files
      // together and not per file.
      if (out.size() >= limit) return out;
      out.push_back(json{{"file", it.key()}, {"line", json_member(c, "line")}, {"text", json_member(c, "text")}});
    }
  }
  return out;
}

std::optional<std::vector<fs::path>> read_chunk_shard(const fs::path& root, const std::string& layer,
                                                      const std::set<std::string>* holding) {
  if (JsonValue m = usable_manifest(root)) {
    const json& entry = json_member(json_member(*m, "layers"), layer.c_str());
    // The manifest decides for this layer when its first part names a shard. Otherwise control
    // falls through to the file name made from the layer's own name.
    if (const std::vector<const json*> parts = shard_parts(entry); entry.is_object() && !parts.empty() &&
                                                                   json_member(*parts.front(), "shard").is_string()) {
      std::vector<fs::path> out;
      for (const json* part : parts) {
        // A name that leads out of the folder is no shard at all.
        const json& shard = json_member(*part, "shard");
        // This stands before the range test, so an unusable name refuses the whole layer even when
        // that part would not have been asked for.
        if (!shard.is_string() || !is_plain_shard_name(shard.get_ref<const std::string&>())) return std::nullopt;
        // When no part's range holds a wanted path, the result is an empty list and not nullopt:
        // the layer has shards, but there is nothing to read in them.
        if (holding && std::none_of(holding->begin(), holding->end(),
                                    [&](const std::string& path) { return part_range_holds(*part, path); }))
          continue;
        out.push_back(chunk_shards_dir(root) / shard.get_ref<const std::string&>());
      }
      return out;
    }
  }
  fs::path p = chunk_shards_dir(root) / (shard_file_stem(layer) + ".json");
  // Existence is tested here but not for names taken from the manifest, so callers must cope with
  // a listed file that is gone.
  if (is_regular_file_at(p)) return std::vector<fs::path>{p};
  return std::nullopt;
}

json read_chunk_shards(const fs::path& root, std::uint64_t limit) {
  if (limit == 0) limit = 1;
  JsonValue store = load_chunks_json(root);
  if (!store->is_null()) {
    // An unfinished chunks.json ends the read with "partial"; the shards are not tried in its
    // place.
    if (is_false(json_member(*store, "complete"))) return empty_reply("partial");
    const json& files = object_or_empty(json_member(*store, "files"));
    json chunks = chunk_to_json(files, limit);
    const std::size_t count = chunks.size();
    // `files` is the number of files in the store, while `count` is the number of chunks returned,
    // which the limit may have cut.
    return json{{"chunks", std::move(chunks)}, {"count", count}, {"files", files.size()}, {"ok", true},
                {"signature", json_member(*store, "indexed_at")}, {"source", "chunks.json"}};
  }
  JsonValue m = usable_manifest(root);
  if (!m) return empty_reply("absent");
  if (is_false(json_member(*m, "complete"))) return empty_reply("partial");
  const json& layers = json_member(*m, "layers");
  json chunks = json::array();
  std::uint64_t shards_read = 0;
  for (const auto& entry : layers) {
    for (const json* part : shard_parts(entry)) {
      const json& shard = json_member(*part, "shard");
      if (!shard.is_string()) continue;
      ++shards_read;
      const std::string& name = shard.get_ref<const std::string&>();
      if (!is_plain_shard_name(name)) continue;
      JsonValue doc = load_json_file_cached(chunk_shards_dir(root) / name);
      // The subtraction cannot wrap, because both loops end once the limit is reached: with a
      // limit of 10 and 7 chunks gathered, this shard may add 3. A shard that does not load is
      // passed over here, unlike in the reads by file or by layer.
      if (!doc->is_null()) append_all(chunks, chunk_to_json(json_member(*doc, "files"), limit - chunks.size()));
      if (chunks.size() >= limit) break;
    }
    // The break above leaves only the parts of one layer; this one leaves the layers.
    if (chunks.size() >= limit) break;
  }
  const std::size_t count = chunks.size();
  return json{{"chunks", std::move(chunks)}, {"count", count}, {"files", json_member(json_member(*m, "stats"), "files")},
              {"layers", layers.size()}, {"ok", true}, {"shards_read", shards_read},
              {"signature", json_member(*m, "indexed_at")}, {"source", "chunks.shards"}};
}

json read_chunks_for_files(const fs::path& root, const std::vector<std::string>& files, std::uint64_t limit) {
  if (limit == 0) limit = 1;
  const auto normalized = normalize_path_list(files);
  const std::set<std::string> requested(normalized.begin(), normalized.end());
  // A list that normalizes to nothing, such as one of blanks, reads the whole project.
  if (requested.empty()) return read_chunk_shards(root, limit);

  if (JsonValue m = usable_manifest(root)) {
    // A manifest of the form before names each file's layer; else the path's first part is it.
    const json& named = json_member(*m, "file_layers");
    const json& file_layers = object_or_empty(named);
    // A set, so many files of one layer cause one read of its shards. A path that a `file_layers`
    // object does not name adds no layer and so yields no chunks.
    std::set<std::string> layers;
    for (const auto& path : requested)
      if (!named.is_object())
        layers.insert(layer_of_path(path));
      else if (const json& l = json_member(file_layers, path.c_str()); l.is_string())
        layers.insert(l.get<std::string>());
    json chunks = json::array();
    std::uint64_t shards_read = 0;
    for (const auto& layer : layers) {
      auto paths = read_chunk_shard(root, layer, &requested);
      if (!paths) continue;
      for (const auto& path : *paths) {
        JsonValue doc = load_json_file_cached(path);
        // One shard that does not load discards what was gathered from the others, so a reply with
        // `ok` true does not hide a damaged shard.
        if (doc->is_null())
          return json{{"chunks", json::array()}, {"layer", layer}, {"ok", false}, {"state", "corrupt_shard"}};
        // The filter is still needed after the choice of parts, since a part's range can hold
        // files nobody asked for.
        append_all(chunks, chunk_to_json(json_member(*doc, "files"), limit - chunks.size(), &requested));
        ++shards_read;
        if (chunks.size() >= limit) break;
      }
      if (chunks.size() >= limit) break;
    }
    const std::size_t count = chunks.size();
    return json{{"chunks", std::move(chunks)}, {"count", count}, {"layers", layers.size()}, {"ok", true},
                {"requested", requested.size()}, {"shards_read", shards_read},
                {"signature", json_member(*m, "indexed_at")}, {"source", "chunks.shards"}};
  }

  // The caller's limit cannot be passed down: it would be used up by chunks of other files before
  // the filter below sees the wanted ones.
  json all = read_chunk_shards(root, kFallbackLimit);
  if (!is_true(json_member(all, "ok"))) return all;
  json chunks = json::array();
  for (auto& c : all["chunks"]) {
    if (chunks.size() >= limit) break;
    // `f` refers into `c`, so the test has to be finished before `c` is moved away.
    if (const json& f = json_member(c, "file"); f.is_string() && requested.contains(f.get<std::string>()))
      chunks.push_back(std::move(c));
  }
  const std::size_t count = chunks.size();
  return json{{"chunks", std::move(chunks)}, {"count", count}, {"fallback", true}, {"ok", true},
              {"requested", requested.size()}};
}

json read_chunks_for_layer(const fs::path& root, const std::string& layer_text, std::uint64_t limit) {
  if (limit == 0) limit = 1;
  const std::string layer(core::trim_unicode(layer_text));
  if (layer.empty()) return read_chunk_shards(root, limit);
  auto paths = read_chunk_shard(root, layer);
  if (!paths) {
    json all = read_chunk_shards(root, kFallbackLimit);
    if (!is_true(json_member(all, "ok"))) return all;
    if (all["chunks"].is_array()) {
      json kept = json::array();
      for (auto& c : all["chunks"]) {
        if (kept.size() >= limit) break;
        const json& f = json_member(c, "file");
        if (layer_of_path(f.is_string() ? f.get_ref<const std::string&>() : std::string()) == layer)
          kept.push_back(std::move(c));
      }
      // The count is replaced because it covered the chunks before filtering; the other members,
      // `files` among them, still describe the whole read.
      all["count"] = kept.size();
      all["chunks"] = std::move(kept);
    }
    all["layer"] = layer;
    all["fallback"] = true;
    return all;
  }
  json chunks = json::array();
  json complete, signature;
  std::uint64_t file_count = 0;
  for (const auto& path : *paths) {
    if (!is_regular_file_at(path)) {
      json r = empty_reply("absent");
      r.erase("count");
      r["layer"] = layer;
      return r;
    }
    JsonValue doc = load_json_file_cached(path);
    if (doc->is_null())
      return json{{"chunks", json::array()}, {"hint", kRepairHint}, {"layer", layer}, {"ok", false},
                  {"state", "corrupt_shard"}};
    const json& files = object_or_empty(json_member(*doc, "files"));
    // Parts are still loaded after the limit is reached, since the file count and the signature
    // are taken over all of them.
    if (chunks.size() < limit) append_all(chunks, chunk_to_json(files, limit - chunks.size()));
    file_count += files.size();
    // The parts of a layer are of one pass or of several: the newest names the shard's.
    if (const json& at = json_member(*doc, "indexed_at"); signature.is_null() || (at.is_string() && at > signature))
      signature = at;
    complete = json_member(*doc, "complete");
  }
  const std::size_t count = chunks.size();
  return json{{"chunks", std::move(chunks)}, {"complete", complete}, {"count", count},
              {"files", file_count}, {"layer", layer}, {"ok", true}, {"shards_read", paths->size()},
              {"signature", signature}};
}

}  // namespace qyx::index
