// The writers of aoci.json, chunks.json, the chunk shards and aoci.query.json (see
// index_writers.hpp).
#include "index-core/index_writers.hpp"

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_write.hpp"
#include "common/core/parallel.hpp"
#include "index-core/entry_texts.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/json_member.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// One shared object, returned by reference, so a conditional such as `cond ? doc["files"] :
// empty_object()` stays an lvalue and binds without copying the files.
const json& empty_object() {
  static const json kEmpty = json::object();
  return kEmpty;
}

// A set that isn't an object, or has no `chunks` array, counts as 0 instead of failing the write.
std::uint64_t chunk_count(const json& chunk_set) {
  if (!chunk_set.is_object()) return 0;
  auto it = chunk_set.find("chunks");
  return it != chunk_set.end() && it->is_array() ? it->size() : 0;
}

// {"version":1,"indexed_at":…,"complete":…,"layer":…,"files":{…}}, with "part":N before "files"
// in a layer of parts: the fixed head, then the chunk sets compact in ascending path order.
ShardHead chunk_shard_head(bool complete) {
  // `complete` is captured by value because the function is called after this one has returned.
  // `indexed_at_json` is already JSON text and goes in as it is, while the layer name is escaped
  // here. Layer "src", part 2, ends in `"layer":"src","part":2,"files":`, so an object and a
  // closing brace must follow.
  return [complete](const std::string& indexed_at_json, const std::string& layer, std::optional<std::uint64_t> part) {
    std::string out = "{\"version\":1,\"indexed_at\":" + indexed_at_json;
    out += complete ? ",\"complete\":true" : ",\"complete\":false";
    out += ",\"layer\":";
    core::append_json_string(out, layer);
    if (part) out += ",\"part\":" + std::to_string(*part);
    out += ",\"files\":";
    return out;
  };
}

}  // namespace

namespace {

// The cache is filled last because store_written_json files the document under the stamp the file
// has at that moment: before the write, that would be the old file's stamp. A failed write returns
// with the cache untouched.
std::expected<void, std::string> write_aoci_file(const fs::path& root, std::span<const std::string_view> text, json doc) {
  if (auto d = ensure_index_dir(root); !d) return std::unexpected(d.error());
  if (auto r = write_file_atomic(aoci_json_path(root), text); !r) return std::unexpected(r.error());
  store_written_json(IndexJsonCache::aoci, root, std::move(doc));
  return {};
}

}  // namespace

std::expected<void, std::string> write_aoci_json_text(const fs::path& root, const TextPieces& text, json doc) {
  return write_aoci_file(root, text.pieces(), std::move(doc));
}

std::expected<void, std::string> write_aoci_json(const fs::path& root, const json& doc) {
  const std::string text = core::json_pretty(doc);
  const std::string_view piece = text;
  // The span only views `text`, which lives until the write returns. `doc` is copied here for the
  // cache, and the caller keeps its own.
  return write_aoci_file(root, std::span(&piece, 1), doc);
}

// Splices the text together from three pieces: an opening written by hand, the entries' kept
// texts, and the remaining keys serialised as a smaller document.
TextPieces aoci_json_text(const json& doc, EntryTexts& texts) {
  // "files" sorts first among the document's keys: its kept entry texts, then the rest of the
  // document serialised as usual.
  const json& files = doc.is_object() && doc.contains("files") ? doc["files"] : empty_object();
  json rest = json::object();
  if (doc.is_object())
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (it.key() != "files") rest[it.key()] = *it;
  TextPieces out;
  // The splice holds only while "files" is the smallest key. `rest` is sorted, so its first key
  // decides: a "chunks" key would have to come before "files", and the whole document is then
  // serialised in one go, as it is when there is no "files" at all.
  if (!doc.is_object() || !doc.contains("files") || (!rest.empty() && rest.begin().key() < "files")) {
    out.add(core::json_pretty(doc));
    return out;
  }
  out.add("{\n  \"files\": ");
  texts.make_missing(EntryTexts::pretty, files);
  append_object_of_texts(out, files, true, 2, [&](const std::string& path, const json& entry) -> std::string_view {
    return texts.text(EntryTexts::pretty, path, entry);
  });
  // Without other keys there is no tail to bring the closing brace, so it is added here, with no
  // comma.
  if (rest.empty()) {
    out.add("\n}");
    return out;
  }
  // For a rest of `{"version": 1}` the tail without its first character is a newline, the indented
  // version line and the closing brace. After the comma it continues the object opened above and
  // also ends it.
  const std::string tail = core::json_pretty(rest);
  out.add(",");
  out.add(std::string_view(tail).substr(1));  // past the tail's own "{"
  return out;
}

namespace {

// chunks.json's text: its head, the chunk sets (from `texts`, viewed, or serialised here into
// `own`) and its tail.
TextPieces chunks_json_text(const json& files, std::string_view indexed_at, bool complete, EntryTexts* texts) {
  // The four keys are written by hand in ascending order: complete, files, indexed_at, version.
  // write_chunks_file builds the cached document from the same four, so a key added here must be
  // added there too.
  TextPieces out;
  out.add(complete ? "{\"complete\":true,\"files\":" : "{\"complete\":false,\"files\":");
  if (texts) {
    texts->make_missing(EntryTexts::chunks, files);
    append_object_of_texts(out, files, false, 0, [&](const std::string& path, const json& set) -> std::string_view {
      return texts->text(EntryTexts::chunks, path, set);
    });
  } else {
    std::string sets;
    core::JsonWriter w(sets);
    w.value(files);
    out.add(sets);
  }
  out.add(",\"indexed_at\":");
  out.add_json_string(indexed_at);
  out.add(",\"version\":1}");
  return out;
}

// Replaces chunks.json with `text` and stores the document it holds in the file cache.
std::expected<void, std::string> write_chunks_file(const fs::path& root, const TextPieces& text, json files,
                                                   std::string_view indexed_at, bool complete) {
  if (auto d = ensure_index_dir(root); !d) return std::unexpected(d.error());
  if (auto r = write_file_atomic(chunks_json_path(root), text.pieces()); !r) return std::unexpected(r.error());
  // Readers served from the cache don't parse the file, so this document must hold just what the
  // text says. As in write_aoci_file, it is stored after the write to get the new file's stamp.
  store_written_json(IndexJsonCache::chunks, root,
                     json{{"complete", complete}, {"files", std::move(files)}, {"indexed_at", indexed_at}, {"version", 1}});
  return {};
}

}  // namespace

std::expected<void, std::string> write_chunks_json(const fs::path& root, const json& chunk_map,
                                                   std::string_view indexed_at, bool complete) {
  // Written straight from the map: the chunk texts are the bulk, and a copy of them into a
  // document only to serialise it would double the memory of a large project.
  const json& files = chunk_map.is_object() ? chunk_map : empty_object();
  return write_chunks_file(root, chunks_json_text(files, indexed_at, complete, nullptr), json(files), indexed_at,
                           complete);
}

std::expected<void, std::string> write_chunks_json(const fs::path& root, json&& chunk_map, std::string_view indexed_at,
                                                   bool complete, EntryTexts& texts) {
  // Anything but an object is written as an empty map, so the file still comes out well formed.
  if (!chunk_map.is_object()) chunk_map = json::object();
  // Made in a statement of its own, before the map is moved. Inside the call below, the order in
  // which arguments are evaluated is not fixed, and the map could be moved away before its text
  // was made.
  const TextPieces text = chunks_json_text(chunk_map, indexed_at, complete, &texts);
  return write_chunks_file(root, text, std::move(chunk_map), indexed_at, complete);
}

namespace {

// The chunk shards of `groups` written, and the manifest: every layer's record when `old_manifest`
// is null, else those of `old_manifest` outside `touched` kept as they are (see
// write_touched_chunk_shards).
std::expected<json, std::string> write_chunk_groups(const fs::path& root, const fs::path& dir, const json& files,
                                                    const LayerGroups& groups, std::string_view indexed_at,
                                                    bool complete, EntryTexts* texts, const json* old_manifest,
                                                    const std::set<std::string, std::less<>>* touched,
                                                    const json& full_index_at) {
  // Made side by side, as the layer shards are (see write_index_shards).
  if (texts) texts->make_missing(EntryTexts::chunks, files);
  std::vector<AssembledShard> made = shards_to_assemble(groups.layers, texts, EntryTexts::chunks, chunk_count);
  assemble_shards(made);
  const ShardFolderWrite how{"chunk shard", "chunks", chunk_shard_head(complete), false};
  // `old_manifest` is dereferenced whenever `touched` is set, so the two must be passed together
  // or both be null.
  auto pass = write_shard_files(dir, made, json(std::string(indexed_at)), touched ? &json_member(*old_manifest, "layers") : nullptr, how);
  // Leaves before the manifest is replaced, so the one on disk stays as it was.
  if (!pass) return std::unexpected(pass.error());
  // The shard files the new manifest names. clean_shard_folder gets this set at the end, so a name
  // missing from it would cost a file still in use.
  std::set<std::string> current;
  json layer_entries = std::move(pass->records);
  if (touched) layer_entries = merged_layer_records(*old_manifest, std::move(layer_entries), *touched, current);
  else
    add_shard_names(layer_entries, current);
  const std::uint64_t written = pass->written, reused = pass->reused;

  // Summed from the records, since an update's map covers only part of the project. If the touched
  // layer has 3 files and the kept records say 40 and 7, `files` becomes 50 although the map holds
  // 3. A record without an unsigned number adds 0, so an odd old manifest doesn't throw here.
  std::uint64_t shard_bytes = 0, total_chunks = 0, total_files = 0;
  for (const auto& record : layer_entries) {
    shard_bytes += json_member(record, "bytes").is_number_unsigned() ? record["bytes"].get<std::uint64_t>() : 0;
    total_chunks += json_member(record, "chunks").is_number_unsigned() ? record["chunks"].get<std::uint64_t>() : 0;
    total_files += json_member(record, "files").is_number_unsigned() ? record["files"].get<std::uint64_t>() : 0;
  }
  // Read before `layer_entries` is moved into the manifest: the initialiser list runs from left to
  // right, so by the time `stats` is built the records are gone.
  const std::size_t layer_count = layer_entries.size();
  json manifest{{"complete", complete},
                {"full_index_at", touched ? full_index_at : json(indexed_at)},
                {"indexed_at", indexed_at},
                {"layers", std::move(layer_entries)},
                {"stats",
                 {{"chunks", total_chunks},
                  // An update's map may hold only the layers it touched: the records count them all.
                  {"files", touched ? total_files : files.size()},
                  {"layers", layer_count},
                  {"shard_bytes", shard_bytes},
                  {"shards_reused", reused},
                  {"shards_written", written}}},
                {"version", 1}};
  // Comes after the shard files, so the manifest doesn't name a replacement still to be written.
  // If this write fails, the clean-up is skipped as well, and the files the old manifest names are
  // not removed by it.
  if (auto w = write_file_atomic(dir / "manifest.json", core::json_compact(manifest)); !w)
    return std::unexpected("chunks manifest: " + w.error());
  // Drops only the cached manifest. A chunks document already overlaid with the old one stays: its
  // manifest stamp no longer matches, so load_chunks_json won't answer with it as it is, but may
  // use it as the start of a delta.
  forget_cached_json(IndexJsonCache::chunk_shards_manifest, root);
  // Only now that the manifest names their replacements: the files it no longer names.
  clean_shard_folder(dir, current);
  return manifest;
}

}  // namespace

std::expected<json, std::string> write_chunk_shards(const fs::path& root, const json& chunk_map,
                                                    std::string_view indexed_at, bool complete, EntryTexts* texts) {
  auto dir = ensure_index_dir(root, kChunkShardsDir);
  if (!dir) return std::unexpected(dir.error());
  const json& files = chunk_map.is_object() ? chunk_map : empty_object();
  const LayerGroups groups = group_by_layer(files, [](const std::string& path, const json&) { return layer_of_path(path); });
  // With both pointers null every layer is made anew and the last argument goes unused:
  // `full_index_at` is then this pass's own `indexed_at`.
  return write_chunk_groups(root, *dir, files, groups, indexed_at, complete, texts, nullptr, nullptr, json());
}

std::expected<json, std::string> write_touched_chunk_shards(const fs::path& root, const json& chunk_map,
                                                            std::string_view indexed_at, bool complete,
                                                            const std::set<std::string, std::less<>>& touched,
                                                            const json& old_manifest) {
  auto dir = ensure_index_dir(root, kChunkShardsDir);
  if (!dir) return std::unexpected(dir.error());
  const json& files = chunk_map.is_object() ? chunk_map : empty_object();
  // The layer is the path's first part: every member of a layer lies in one run of the map.
  std::string layer_text;
  // The callback returns a view, so the layer's text is kept outside it; a string local to the
  // callback would be gone on return. Each call overwrites the text, so a returned view is good
  // only until the next call.
  const LayerGroups groups = group_layers(files, touched, [&](const std::string& path, const json&) -> std::string_view {
    layer_text = layer_of_path(path);
    return layer_text;
  });
  return write_chunk_groups(root, *dir, files, groups, indexed_at, complete, nullptr, &old_manifest,
                            &touched, full_index_at_of(old_manifest));
}

// A document that isn't an object, or lacks some of these members, still gives all four keys, with
// an empty `files` and null for the others. The pointers look into `doc` and are copied from only
// at the end.
json build_query_cache(const json& doc) {
  json files = json::object();
  const json* project = nullptr;
  const json* indexed_at = nullptr;
  if (doc.is_object()) {
    if (auto p = doc.find("project"); p != doc.end()) project = &*p;
    if (auto t = doc.find("indexed_at"); t != doc.end()) indexed_at = &*t;
    if (auto f = doc.find("files"); f != doc.end() && f->is_object()) {
      for (auto e = f->begin(); e != f->end(); ++e) files[e.key()] = reduced_query_entry(e.key(), *e);
    }
  }
  return json{{"files", std::move(files)},
              {"indexed_at", indexed_at ? *indexed_at : json(nullptr)},
              {"project", project ? *project : json(nullptr)},
              {"version", 1}};
}

namespace {

std::expected<void, std::string> write_query_cache_file(const fs::path& root, std::span<const std::string_view> text) {
  if (auto d = ensure_index_dir(root); !d) return std::unexpected(d.error());
  if (auto r = write_file_atomic(query_cache_path(root), text); !r) return std::unexpected(r.error());
  // Only the text arrives here, not a document, so the cached one is dropped instead of replaced,
  // and the next load reads the file.
  forget_cached_json(IndexJsonCache::query_cache, root);
  return {};
}

}  // namespace

std::expected<void, std::string> write_query_cache(const fs::path& root, const json& query_doc) {
  const std::string text = core::json_compact(query_doc);
  const std::string_view piece = text;
  return write_query_cache_file(root, std::span(&piece, 1));
}

TextPieces query_cache_text(const json& doc, EntryTexts& texts) {
  const json& files = doc.is_object() && doc.contains("files") && doc["files"].is_object() ? doc["files"] : empty_object();
  // The query form's keys after "files": indexed_at, project, version.
  json tail = build_query_cache(json{{"indexed_at", doc.is_object() ? doc.value("indexed_at", json(nullptr)) : json(nullptr)},
                                     {"project", doc.is_object() ? doc.value("project", json(nullptr)) : json(nullptr)}});
  // build_query_cache always adds `files`, here an empty object. Left in, it would repeat the key
  // written by hand below.
  tail.erase("files");
  TextPieces out;
  // "files" sorts before "indexed_at", "project" and "version", so writing it first keeps the key
  // order of the document serialised whole.
  out.add("{\"files\":");
  texts.make_missing(EntryTexts::query, files);
  append_object_of_texts(out, files, false, 0, [&](const std::string& path, const json& entry) -> std::string_view {
    return texts.text(EntryTexts::query, path, entry);
  });
  out.add(",");
  // The tail without its opening brace continues the object and closes it. It always holds three
  // keys, so the case of an empty rest in aoci_json_text can't arise.
  out.add(std::string_view(core::json_compact(tail)).substr(1));
  return out;
}

// Pieces from query_cache_text view the entry texts they were made from, so those must stay
// unchanged until this returns.
std::expected<void, std::string> write_query_cache_text(const fs::path& root, const TextPieces& text) {
  return write_query_cache_file(root, text.pieces());
}

}  // namespace qyx::index
