#include "index-core/update_index.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include <sys/stat.h>

#include "common/core/hash.hpp"
#include "common/core/json_read.hpp"
#include "common/core/time.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/entry_texts.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_health.hpp"
#include "index-core/index_lock.hpp"
#include "index-core/index_tally.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/json_member.hpp"
#include "index-core/module_resolve.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/symbol_extract.hpp"
#include "index-core/symbol_table.hpp"

namespace qyx::index {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
}  // namespace

void run_index_step_hook(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = step_hook();
  }
  if (hook) hook(step);
}

namespace {

json& last_phases() {
  thread_local json phases;
  return phases;
}

struct Change {
  std::string path;
  bool exists = false;
};

// A listed file against its entry, as a pass decides it.
struct Outcome {
  const Change* change;
  nlohmann::json entry;                  // a changed file's new entry (null: removed or left alone)
  std::optional<nlohmann::json> chunks;  // its chunk record, when it has one
};

// The outcomes' entries and chunk records put in place of the old ones (a file that lost its
// chunks keeps no old record), noting each path and the shard layers their old entries lay in.
void apply_outcomes(std::vector<Outcome>& outcomes, nlohmann::json& files, nlohmann::json& chunk_map,
                    std::set<std::string>& touched, std::set<std::string, std::less<>>& touched_layers) {
  for (auto& o : outcomes) {
    const std::string& path = o.change->path;
    touched.insert(path);
    if (auto e = files.find(path); e != files.end()) touched_layers.insert(shard_layer_of(*e));
    chunk_map.erase(path);
    if (o.entry.is_null()) {
      files.erase(path);
      continue;
    }
    if (o.chunks) chunk_map[path] = std::move(*o.chunks);
    files[path] = std::move(o.entry);
  }
}

// "\" becomes "/", leading "./" go; nothing for an empty result and for a path that would
// leave the root (absolute, or with a ".." step): the list comes from files a project may hold.
std::optional<std::string> normalise_change(std::string_view raw) {
  std::string p(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v = p;
  while (v.starts_with("./")) v.remove_prefix(2);
  if (v.empty() || v.starts_with('/')) return std::nullopt;
  std::size_t pos = 0;
  while (pos <= v.size()) {
    const auto slash = v.find('/', pos);
    if (v.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return std::string(v);
}

std::vector<std::string> text_items(const json& entry, const char* key) {
  std::vector<std::string> out;
  if (!entry.is_object()) return out;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

json* entry_of(json& files, const std::string& path) {
  auto it = files.find(path);
  return it == files.end() || !it->is_object() ? nullptr : &*it;
}

void erase_dependent(json& files, const std::string& target, const std::string& dependent,
                     std::set<std::string>& touched) {
  json* d = entry_of(files, target);
  if (!d) return;
  auto it = d->find("dependents");
  if (it == d->end() || !it->is_array()) return;
  auto& arr = it->get_ref<json::array_t&>();
  const auto gone = std::remove_if(arr.begin(), arr.end(), [&](const json& v) {
    return v.is_string() && v.get_ref<const std::string&>() == dependent;
  });
  if (gone == arr.end()) return;
  arr.erase(gone, arr.end());
  touched.insert(target);
}

void add_dependent(json& files, const std::string& target, const std::string& dependent,
                   std::set<std::string>& touched) {
  json* d = entry_of(files, target);
  if (!d) return;
  touched.insert(target);
  auto it = d->find("dependents");
  if (it == d->end() || !it->is_array()) {
    (*d)["dependents"] = json::array({dependent});
    return;
  }
  auto& arr = it->get_ref<json::array_t&>();
  for (const auto& v : arr)
    if (v.is_string() && v.get_ref<const std::string&>() == dependent) return;
  arr.push_back(dependent);
  static const std::string kEmpty;
  auto text = [](const json& v) -> const std::string& { return v.is_string() ? v.get_ref<const std::string&>() : kEmpty; };
  std::stable_sort(arr.begin(), arr.end(), [&](const json& a, const json& b) { return text(a) < text(b); });
}

constexpr std::size_t kDirectResolveImports = 32;

// `member` of a cached document (the files map of aoci.json or chunks.json) for this pass to
// change: moved out of the document when the cache hands it over, else a copy.
json owned_member(IndexJsonCache which, const fs::path& root, JsonValue& doc, const json& member) {
  if (auto mine = take_cached_json(which, root, doc))
    if (auto f = mine->find("files"); f != mine->end() && &*f == &member) return std::move(*f);
  return member.is_object() ? member : json::object();
}

// What an update that wrote counted, for its builder record and its report.
struct UpdateCounts {
  std::uint64_t changed = 0, removed = 0, unchanged = 0, hash_reindexed = 0, files = 0, symbols = 0;
};

json update_builder(const UpdateCounts& n, Clock::time_point start, std::uint64_t lock_wait_ms, std::uint64_t graph_ms) {
  return json{{"mode", "update"},
              {"build_ms", ms_since(start)},
              {"lock_wait_ms", lock_wait_ms},
              {"phases", {{"graph_ms", graph_ms}}},
              {"changed", n.changed},
              {"removed", n.removed},
              {"unchanged", n.unchanged},
              {"hash_reindexed", n.hash_reindexed},
              {"files", n.files},
              {"finished_at", core::now_rfc3339()}};
}

json shard_split_ms(const ShardWriteTimes& t) {
  return {{"assemble_and_hash", t.assemble_ns / 1'000'000},
          {"read", t.read_ns / 1'000'000},
          {"write_and_sync", t.write_ns / 1'000'000},
          {"clean", t.clean_ns / 1'000'000},
          {"manifest", t.manifest_ns / 1'000'000}};
}

json update_report(const fs::path& root, const UpdateCounts& n, const json& chunks, const json& shard_manifest,
                   const json& chunk_manifest, const std::string& indexed_at, Clock::time_point start) {
  auto layer_keys = [](const json& manifest) -> std::uint64_t {
    auto it = manifest.find("layers");
    return it != manifest.end() && it->is_object() ? it->size() : 0;
  };
  return json{{"ok", true},
              {"changed", n.changed},
              {"removed", n.removed},
              {"unchanged", n.unchanged},
              {"files", n.files},
              {"symbols", n.symbols},
              {"chunks", chunks},
              {"manifest", index_shards_manifest_path(root).string()},
              {"shard_layers", layer_keys(shard_manifest)},
              {"chunk_layers", layer_keys(chunk_manifest)},
              {"indexed_at", indexed_at},
              {"ms", ms_since(start)}};
}

// The query cache's current document when this process keeps it, of the pass `before_at`: taken
// out of the cache for the pass to change in place when no reader holds it any more, else a copy;
// null when it keeps none (readers then make it when they need it).
std::shared_ptr<json> take_query_cache(const fs::path& root, const json& before_at) {
  JsonValue q = cached_current_json(IndexJsonCache::query_cache, root);
  if (!q || json_member(*q, "indexed_at") != before_at || !json_member(*q, "files").is_object()) return nullptr;
  if (auto mine = take_cached_json(IndexJsonCache::query_cache, root, q)) return mine;
  return std::make_shared<json>(*q);
}

// After the pass wrote: `query` (from take_query_cache) with the reduced entries of the touched
// paths of `doc_files`, kept as the current document; without one, the cache forgets the root.
void store_query_cache(const fs::path& root, std::shared_ptr<json> query, const std::set<std::string>& touched,
                       const json& doc_files, const std::string& indexed_at) {
  if (!query) {
    forget_cached_json(IndexJsonCache::query_cache, root);
    return;
  }
  for (const auto& t : touched)
    if (auto e = doc_files.find(t); e != doc_files.end())
      (*query)["files"][t] = reduced_query_entry(t, *e);
    else
      (*query)["files"].erase(t);
  (*query)["indexed_at"] = indexed_at;
  store_current_json(IndexJsonCache::query_cache, root, std::move(*query));
}

// Whether `file` was last written no later than `manifest`, as a full pass writes them: a file
// replaced since may hold anything, whatever pass it names.
bool written_before(const fs::path& file, const fs::path& manifest) {
  struct stat a {}, b {};
  return ::stat(file.c_str(), &a) == 0 && ::stat(manifest.c_str(), &b) == 0 && stat_mtime_ns(a) <= stat_mtime_ns(b);
}

// A shard file of a manifest record, read whole: its fnv1a64_hex the record's, its `files` an
// object. Null otherwise.
json read_recorded_shard(const fs::path& dir, const json& part) {
  const json& name = json_member(part, "shard");
  const json& hash = json_member(part, "hash");
  if (!name.is_string() || !hash.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>())) return json();
  auto text = platform::read_qyx_file(dir / name.get_ref<const std::string&>());
  if (!text || core::fnv1a64_hex(*text) != hash.get_ref<const std::string&>()) return json();
  auto doc = core::parse_json(*text);
  if (!doc || !json_member(*doc, "files").is_object()) return json();
  return std::move(*doc);
}

// Puts the members of `layer`'s shard files (every part the manifest's record names) into
// `into`: false when a file is not there whole. A layer the manifest has no record of has none.
bool take_layer_members(const fs::path& dir, const json& manifest, const std::string& layer, json& into) {
  const json& record = json_member(json_member(manifest, "layers"), layer.c_str());
  if (record.is_null()) return true;
  for (const json* part : shard_parts(record)) {
    json shard = read_recorded_shard(dir, *part);
    if (shard.is_null()) return false;
    for (auto& [path, entry] : shard["files"].get_ref<json::object_t&>()) into[path] = std::move(entry);
  }
  return true;
}

// An update made from the index's shards alone: the paths of every layer, their extensions,
// C# namespaces, imports and a hash of their links from its link file, the entries of the
// listed files' layers, of the importers that may come to name a new file, of a removed file's
// importers and of the layers their links reach, and the chunk sets of their chunk layers, read
// from the shards the manifests name; the same writes as the pass over the whole documents,
// which a process without them would parse first. A new file that may be named without its own
// name (an index.*, mod.rs, __init__.py, a C# file) has every file's imports resolved again, as
// the whole pass does, over the link files' records: only the entries whose links come out
// otherwise are read. Nothing (the caller takes the whole documents) for files not of one pass
// or replaced since their manifests, and an index whose layers lack link files (the whole pass
// decides what to do then, and writes them).
std::optional<std::expected<json, std::string>> run_sparse_update(const fs::path& root, const std::vector<Change>& list,
                                                                  bool clear_marker, std::uint64_t lock_wait_ms,
                                                                  Clock::time_point start,
                                                                  const std::optional<std::string>& seen_marker) {
  if (list.empty()) return std::nullopt;
  const JsonValue lm = load_shards_manifest(root), cm = load_chunk_shards_manifest(root);
  if (!lm || !cm) return std::nullopt;
  const json& at = json_member(*lm, "indexed_at");
  const json& full_at = json_member(*lm, "full_index_at");
  const json& complete_flag = json_member(*cm, "complete");
  if (!at.is_string() || json_member(*cm, "indexed_at") != at || !full_at.is_string() ||
      json_member(*cm, "full_index_at") != full_at || json_member(*lm, "layers_by_path") != true ||
      !json_member(*lm, "layers").is_object() || !json_member(*cm, "layers").is_object() || !complete_flag.is_boolean() ||
      tail_indexed_at(aoci_json_path(root), "\n  \"indexed_at\": ") != full_at ||
      tail_indexed_at(chunks_json_path(root), "\"indexed_at\":") != full_at ||
      !written_before(aoci_json_path(root), index_shards_manifest_path(root)) ||
      !written_before(chunks_json_path(root), chunk_shards_manifest_path(root)) ||
      !newer_shards_in_step(root, *lm, kLayerShardsDir) || !newer_shards_in_step(root, *cm, kChunkShardsDir))
    return std::nullopt;
  const fs::path layer_dir = qyx_dir(root) / kLayerShardsDir, chunk_dir = qyx_dir(root) / kChunkShardsDir;

  // Every path of the index, its entry left empty until its layer is read: the resolution asks
  // only which paths there are, a file's extension (which an empty entry takes from its name)
  // and a C# file's namespace (which its empty entry is given).
  std::vector<LinkFileRows> rows;
  // Of every path, in path order, its link file's record and its imports there.
  struct Record {
    const LinkFileRows::File* file;
    std::span<const std::string_view> imports;
  };
  std::vector<Record> records;
  for (const auto& record : json_member(*lm, "layers")) {
    // A record that names no symbol file either is made whole by the writer from the entries of
    // every layer, which only the whole pass holds.
    const json& name = json_member(record, kLinkFileKey);
    const json& hash = json_member(record, kLinkHashKey);
    if (!name.is_string() || !hash.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>()) ||
        !json_member(record, kSymbolFileKey).is_string())
      return std::nullopt;
    auto r = read_link_file(layer_dir / name.get_ref<const std::string&>(), hash.get_ref<const std::string&>());
    if (!r) return std::nullopt;
    rows.push_back(std::move(*r));
  }
  for (const auto& r : rows)
    for (const auto& f : r.files)
      records.push_back({&f, std::span<const std::string_view>(r.imports).subspan(f.first, f.end - f.first)});
  // In ascending order, so that each path goes in at the map's end: the layers' order mostly is.
  const auto by_path = [](const Record& a, const Record& b) { return a.file->path < b.file->path; };
  if (!std::is_sorted(records.begin(), records.end(), by_path)) std::sort(records.begin(), records.end(), by_path);
  auto record_of = [&](std::string_view path) -> const LinkFileRows::File* {
    auto it = std::lower_bound(records.begin(), records.end(), path,
                               [](const Record& r, std::string_view p) { return r.file->path < p; });
    return it != records.end() && it->file->path == path ? it->file : nullptr;
  };
  if (json_member(json_member(*lm, "stats"), "files") != records.size()) return std::nullopt;
  std::vector<std::string> added;
  for (const auto& c : list)
    if (c.exists && !record_of(c.path)) added.push_back(c.path);
  const std::optional<NewFileWords> words = added.empty() ? std::nullopt : new_file_words(added);
  // A new file only a pass over every import can place: each file is resolved again.
  const bool whole_graph = !added.empty() && !words;
  json files = json::object();
  {
    auto& map = files.get_ref<json::object_t&>();
    for (const auto& [f, specs] : records) {
      json entry = json::object();
      if (whole_graph || f->ext == "cs") {
        if (!f->ext.empty()) entry["ext"] = f->ext;
        if (f->ext == "cs") entry["namespace"] = f->space;
      }
      if (whole_graph) {
        json imports = json::array();
        for (const auto& spec : specs) imports.push_back(spec);
        entry["imports"] = std::move(imports);
      }
      map.emplace_hint(map.end(), std::string(f->path), std::move(entry));
    }
  }
  std::set<std::string, std::less<>> read_layers;
  auto read_layer = [&](const std::string& layer) {
    return !read_layers.insert(layer).second || take_layer_members(layer_dir, *lm, layer, files);
  };
  for (const auto& c : list)
    if (!read_layer(layer_of_path(c.path))) return std::nullopt;

  // Each listed file against its entry, as the whole pass decides it.
  std::vector<Outcome> outcomes;
  std::uint64_t n_changed = 0, n_removed = 0, n_unchanged = 0, n_hash_reindexed = 0;
  std::set<std::string> kept, removed, relink, rechecked;
  std::map<std::string, std::vector<std::string>> old_links;
  // The importers whose imports a new file could come to answer look at them again.
  if (words)
    for (const auto& [f, specs] : records) {
      if (std::none_of(specs.begin(), specs.end(), [&](std::string_view s) { return may_name_new_file(*words, s); }))
        continue;
      const std::string path(f->path);
      if (!read_layer(layer_of_path(path))) return std::nullopt;
      relink.insert(path);
      rechecked.insert(path);
      old_links[path] = text_items(files[path], "deps");
    }
  for (const auto& c : list) {
    auto e = files.find(c.path);
    const bool indexed = e != files.end() && e->is_object() && !e->empty();
    if (!c.exists) {
      if (indexed) {
        ++n_removed;
        if (!whole_graph) removed.insert(c.path);
        old_links[c.path] = text_items(*e, "deps");
      }
      outcomes.push_back(Outcome{&c, nullptr, std::nullopt});
      continue;
    }
    if (indexed) old_links[c.path] = text_items(*e, "deps");
    if (!whole_graph) relink.insert(c.path);
    auto read = read_indexable_file(root / c.path);
    if (!read) continue;
    json entry = build_file_entry(c.path, *read);
    if (!indexed) {
      entry["dependents"] = json::array();  // its importers, relinked below, add themselves
    } else {
      const json& old = *e;
      if (const json& old_hash = json_member(old, "content_hash"); old_hash.is_string()) {
        if (old_hash == entry["content_hash"] && old.contains("layer") && old["layer"] == entry["layer"] &&
            json_member(old, "mtime") == entry["mtime"] && json_member(old, "size") == entry["size"] &&
            old.contains("imports") && old.contains("symbols_detail")) {
          kept.insert(c.path);
          ++n_unchanged;
          continue;
        }
        ++n_hash_reindexed;
      }
      entry["dependents"] = old.contains("dependents") ? old["dependents"] : json(nullptr);
    }
    auto chunks = build_file_chunks(c.path, read->text, read->mtime, read->size);
    outcomes.push_back(Outcome{&c, std::move(entry), std::move(chunks)});
    ++n_changed;
  }
  if (n_changed == 0 && n_removed == 0) {
    if (whole_graph) return std::nullopt;  // the whole pass writes the graph even then
    if (clear_marker) clear_dirty_marker(root, seen_marker);
    return json{{"ok", true}, {"changed", 0}, {"removed", 0}, {"unchanged", n_unchanged}, {"no_op", true},
                {"files", files.size()}, {"ms", ms_since(start)}, {"lock_wait_ms", lock_wait_ms}};
  }
  // The importers of a removed file resolve their imports again: their entries are read first.
  for (const auto& x : removed)
    for (const auto& d : text_items(files[x], "dependents")) {
      relink.insert(d);
      if (!read_layer(layer_of_path(d))) return std::nullopt;
      if (auto de = files.find(d); de != files.end() && !old_links.contains(d)) old_links[d] = text_items(*de, "deps");
    }
  for (const auto& k : kept)
    if (!rechecked.contains(k)) relink.erase(k);
  std::shared_ptr<json> query = take_query_cache(root, at);
  const std::uint64_t decide_ms = ms_since(start);

  // The counts of the index before: the manifest's, which the pass before wrote from its document;
  // every entry this pass may change is taken out of them and its new form put in.
  const json& lstats = json_member(*lm, "stats");
  if (!json_member(lstats, "symbols").is_number_unsigned() || !json_member(lstats, "edges").is_number_unsigned())
    return std::nullopt;
  Tally tally;
  tally.symbols = lstats["symbols"].get<std::uint64_t>();
  tally.edges = lstats["edges"].get<std::uint64_t>();
  std::set<std::string> counted(relink);
  for (const auto& o : outcomes) counted.insert(o.change->path);
  for (const auto& p : counted)
    if (auto e = files.find(p); e != files.end()) tally.remove(*e);
  std::set<std::string> touched;
  std::set<std::string, std::less<>> touched_layers, chunk_layers;
  json chunk_map = json::object();
  // Every chunk layer of a listed file is read before any of its files' records are replaced.
  for (const auto& o : outcomes)
    if (const std::string chunk_layer = layer_of_path(o.change->path);
        chunk_layers.insert(chunk_layer).second && !take_layer_members(chunk_dir, *cm, chunk_layer, chunk_map))
      return std::nullopt;
  apply_outcomes(outcomes, files, chunk_map, touched, touched_layers);

  const auto graph_start = Clock::now();
  if (whole_graph) {
    // Every entry's links made afresh, as the whole pass makes them; of an entry not read, its
    // new lists against the hash of its old ones, and its layer read when they differ.
    const std::vector<bool> relinked = resolve_module_imports(files);
    std::map<std::string, std::pair<json, json>> moved;
    std::size_t i = 0;
    for (auto it = files.begin(); it != files.end(); ++it, ++i) {
      if (read_layers.contains(layer_of_path(it.key()))) {
        if (relinked[i]) touched.insert(it.key());
        continue;
      }
      const auto* f = record_of(it.key());
      if (f && f->links == links_hash(json_member(*it, "deps"), json_member(*it, "dependents"))) continue;
      moved.emplace(it.key(), std::pair{std::move((*it)["deps"]), std::move((*it)["dependents"])});
    }
    for (const auto& [path, lists] : moved)
      if (!read_layer(layer_of_path(path))) return std::nullopt;
    for (auto& [path, lists] : moved) {
      json& entry = files[path];
      entry["deps"] = std::move(lists.first);
      entry["dependents"] = std::move(lists.second);
      touched.insert(path);
    }
    tally.edges = 0;
    for (const auto& e : files) tally.edges += array_size(e, "deps");
    for (const auto& p : counted)
      if (auto e = files.find(p); e != files.end()) tally.symbols += array_size(*e, "symbols");
  } else {
    // The graph around them: the imports of the edited and new files, of the importers that may
    // come to name a new one and of the removed ones' importers resolved afresh, and the
    // dependents of what they linked to before and link to now (whose layers are read first).
    std::map<std::string, std::vector<std::string>> new_links;
    {
      std::size_t imports = 0;
      for (const auto& p : relink)
        if (auto e = files.find(p); e != files.end()) imports += array_size(*e, "imports");
      ImportResolver resolver(files, imports > kDirectResolveImports);
      for (const auto& p : relink) {
        auto e = files.find(p);
        if (e == files.end() || !e->is_object()) continue;
        std::vector<std::string> deps;
        for (const auto& spec : text_items(*e, "imports")) {
          auto target = resolver.resolve(p, spec);
          if (target && *target != p && std::find(deps.begin(), deps.end(), *target) == deps.end()) deps.push_back(*target);
        }
        std::sort(deps.begin(), deps.end());
        // An importer looked at again for the new files whose links come out as they were keeps
        // its entry, as in the whole pass.
        if (auto o = old_links.find(p);
            rechecked.contains(p) && o != old_links.end() && o->second == deps && json_member(*e, "deps") == json(deps))
          continue;
        new_links[p] = std::move(deps);
      }
    }
    for (const auto& [p, deps] : old_links)
      for (const auto& d : deps)
        if (!read_layer(layer_of_path(d))) return std::nullopt;
    for (const auto& [p, deps] : new_links)
      for (const auto& d : deps)
        if (!read_layer(layer_of_path(d))) return std::nullopt;
    for (auto& [p, deps] : new_links) {
      if (auto o = old_links.find(p); o != old_links.end())
        for (const auto& d : o->second) erase_dependent(files, d, p, touched);
      touched.insert(p);
      files[p]["deps"] = deps;
      for (const auto& d : deps) add_dependent(files, d, p, touched);
    }
    for (const auto& x : removed)
      for (const auto& d : old_links[x]) erase_dependent(files, d, x, touched);
    for (const auto& p : counted)
      if (auto e = files.find(p); e != files.end()) tally.add(*e);
  }
  const std::uint64_t graph_ms = ms_since(graph_start);
  json phases{{"copy_ms", 0}, {"decide_ms", decide_ms}, {"graph_ms", graph_ms}, {"sparse", true}};
  auto lap = [&, t = Clock::now()](const char* what) mutable {
    phases[what] = ms_since(t);
    t = Clock::now();
  };

  const std::uint64_t file_count = files.size();
  const auto indexed_time = std::chrono::system_clock::now();
  const std::string indexed_at = core::rfc3339_utc(indexed_time);
  const std::uint64_t symbols = tally.symbols;
  json doc{{"version", 1},
           {"project", root.string()},
           {"indexed_at", indexed_at},
           {"stats", {{"files", file_count}, {"symbols", symbols}, {"edges", tally.edges}}},
           {"files", std::move(files)}};
  const UpdateCounts counts{n_changed, n_removed, n_unchanged, n_hash_reindexed, file_count, symbols};
  const json builder = update_builder(counts, start, lock_wait_ms, graph_ms);
  lap("document_ms");
  const json& doc_files = doc["files"];
  for (const auto& t : touched)
    if (auto e = doc_files.find(t); e != doc_files.end()) touched_layers.insert(shard_layer_of(*e));
  auto chunk_manifest = write_touched_chunk_shards(root, chunk_map, indexed_at, complete_flag.get<bool>(), chunk_layers, *cm);
  if (!chunk_manifest) return std::unexpected(chunk_manifest.error());
  lap("chunk_shards_ms");
  ShardWriteTimes shard_times;
  auto shard_manifest = write_touched_index_shards(root, doc, touched_layers, *lm, builder, &shard_times);
  if (!shard_manifest) return std::unexpected(shard_manifest.error());
  lap("layer_shards_ms");
  phases["layer_shards_split_ms"] = shard_split_ms(shard_times);
  // The query cache's document brought up to date as the whole pass does; what else this process
  // kept of the documents is of the pass before, and readers make it anew.
  for (IndexJsonCache c : {IndexJsonCache::aoci, IndexJsonCache::chunks}) forget_cached_json(c, root);
  store_query_cache(root, std::move(query), touched, doc_files, indexed_at);
  note_index_confirmed(root, indexed_at, indexed_time);
  last_phases() = std::move(phases);
  if (clear_marker) clear_dirty_marker(root, seen_marker);
  return update_report(root, counts, json_member(json_member(*chunk_manifest, "stats"), "chunks"), *shard_manifest,
                       *chunk_manifest, indexed_at, start);
}

std::expected<json, std::string> run_update(const fs::path& root, const std::vector<std::string>& changed,
                                            bool clear_marker, std::uint64_t lock_wait_ms, Clock::time_point start,
                                            bool within_pass = false) {
  const auto seen_marker = snapshot_dirty_marker(root);
  if (!within_pass) run_index_step_hook("locked");
  std::vector<Change> list;
  std::set<std::string> listed;
  for (const auto& raw : changed) {
    auto path = normalise_change(raw);
    if (!path || !listed.insert(*path).second) continue;
    // A link or anything but a regular file is not part of the project's index, as for the walk.
    struct stat st {};
    const bool regular = ::lstat((root / *path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    list.push_back(Change{*path, regular});
  }
  // A process that holds no current documents edits the shards of the files' layers alone.
  if (!within_pass && !cached_current_json(IndexJsonCache::aoci, root))
    if (auto done = run_sparse_update(root, list, clear_marker, lock_wait_ms, start, seen_marker)) return std::move(*done);

  // Step 4: the index as it is, and the change list. The cached documents are read in place:
  // a pass that finds nothing to do copies nothing.
  static const json kEmpty = json::object();
  auto aoci = load_aoci_json(root);
  const json* old_files = &kEmpty;
  if (aoci->is_object())
    if (auto f = aoci->find("files"); f != aoci->end() && f->is_object()) old_files = &*f;
  auto chunks_doc = load_chunks_json(root);
  const bool chunks_read = !chunks_doc->is_null();
  const json* old_chunks = &kEmpty;
  bool complete = chunks_read;
  if (chunks_doc->is_object()) {
    if (auto f = chunks_doc->find("files"); f != chunks_doc->end() && f->is_object()) old_chunks = &*f;
    if (auto c = chunks_doc->find("complete"); c != chunks_doc->end() && c->is_boolean()) complete = c->get<bool>();
  }

  // Steps 5 and 6: note the links around each listed path, and for new files those of the
  // importers that could come to resolve to them; a new file only a pass over the whole graph
  // can place makes it be recomputed.
  auto old_entry = [&](const std::string& path) -> const json* {
    auto it = old_files->find(path);
    return it == old_files->end() ? nullptr : &*it;
  };
  std::vector<std::string> added;
  for (const auto& c : list)
    if (c.exists && !old_entry(c.path)) added.push_back(c.path);
  std::optional<std::vector<std::string>> importers;
  if (!added.empty()) importers = importers_of_new_files(*old_files, added);
  const bool new_files = !added.empty() && !importers;  // the whole graph
  std::map<std::string, std::vector<std::string>> old_links;
  std::set<std::string> removed_set, relink, kept, rechecked;
  if (importers)
    for (const auto& d : *importers)
      if (const json* de = old_entry(d)) {
        relink.insert(d);
        rechecked.insert(d);
        old_links[d] = text_items(*de, "deps");
      }
  if (!new_files) {
    for (const auto& c : list) {
      if (const json* entry = old_entry(c.path)) {
        old_links[c.path] = text_items(*entry, "deps");
        if (!c.exists) {
          removed_set.insert(c.path);
          for (const auto& d : text_items(*entry, "dependents")) {
            relink.insert(d);
            if (const json* de = old_entry(d); de && !old_links.contains(d)) old_links[d] = text_items(*de, "deps");
          }
        }
      }
      if (c.exists) relink.insert(c.path);
    }
  }

  // Step 7: each listed path, first decided against the index as it is.
  std::vector<Outcome> outcomes;
  std::uint64_t n_changed = 0, n_removed = 0, n_unchanged = 0, n_hash_reindexed = 0;
  for (const auto& c : list) {
    if (!c.exists) {
      if (old_entry(c.path)) ++n_removed;
      outcomes.push_back(Outcome{&c, nullptr, std::nullopt});
      continue;
    }
    auto read = read_indexable_file(root / c.path);
    if (!read) continue;
    json entry = build_file_entry(c.path, *read);
    if (within_pass) entry.erase("namespace");  // a build's entries, as the full pass makes them
    const json* old = old_entry(c.path);
    if (old) {
      const json* old_hash = old->is_object() && old->contains("content_hash") ? &(*old)["content_hash"] : nullptr;
      if (old_hash && old_hash->is_string()) {
        const json* old_layer = old->contains("layer") ? &(*old)["layer"] : nullptr;
        // Kept only as it is whole: the same bytes under the same stamps (a build compares the
        // stamps, and would read a file whose entry keeps old ones again and again).
        if (*old_hash == entry["content_hash"] && old_layer && *old_layer == entry["layer"] &&
            json_member(*old, "mtime") == entry["mtime"] && json_member(*old, "size") == entry["size"] &&
            old->contains("imports") && old->contains("symbols_detail")) {
          kept.insert(c.path);
          ++n_unchanged;
          continue;
        }
        ++n_hash_reindexed;
      }
      entry["dependents"] = old->is_object() && old->contains("dependents") ? (*old)["dependents"] : json(nullptr);
    } else {
      entry["dependents"] = json::array();  // its importers, relinked below, add themselves
    }
    auto chunks = build_file_chunks(c.path, read->text, read->mtime, read->size);
    outcomes.push_back(Outcome{&c, std::move(entry), std::move(chunks)});
    ++n_changed;
  }

  // Step 8: nothing to write.
  if (n_removed == 0 && n_changed == 0 && !new_files && chunks_read) {
    if (clear_marker) clear_dirty_marker(root, seen_marker);
    return json{{"ok", true}, {"changed", 0}, {"removed", 0}, {"unchanged", n_unchanged}, {"no_op", true},
                {"files", old_files->size()}, {"ms", ms_since(start)}, {"lock_wait_ms", lock_wait_ms}};
  }
  // The pass writes only what it changes over the files of the pass before, so those must be of
  // one pass (the current documents with both manifests); else a build makes them all again.
  const json prev_stats = json_member(*aoci, "stats");
  const JsonValue layer_manifest_before = load_shards_manifest(root);
  const JsonValue chunk_manifest_before = load_chunk_shards_manifest(root);
  const json& before_at = json_member(*aoci, "indexed_at");
  if (!before_at.is_string() || json_member(*layer_manifest_before, "indexed_at") != before_at ||
      json_member(*chunk_manifest_before, "indexed_at") != before_at ||
      json_member(*chunks_doc, "indexed_at") != before_at ||
      !json_member(*layer_manifest_before, "layers").is_object() ||
      !json_member(*chunk_manifest_before, "layers").is_object())
    return json{{"needs_build", true}};
  // The query cache's current document when this process keeps it, changed in place when no
  // reader holds it any more; else readers make it when they need it.
  std::shared_ptr<json> query = take_query_cache(root, before_at);
  const std::uint64_t decide_ms = ms_since(start);
  bool texts_kept = false;
  EntryTexts& texts = kept_entry_texts(root, aoci, chunks_doc, &texts_kept);
  // The counts of a document this process wrote are those of its files: a pass that leaves the
  // graph's paths alone changes them by what its own paths change (see Tally).
  std::optional<Tally> tally;
  if (texts_kept && !new_files) tally = Tally::of_document(*aoci);
  std::set<std::string> touched;  // every path whose entry or chunk set this pass changes
  // The cached documents are changed in place when no reader holds them any more (they leave
  // the cache, which reads the files again should a write fail); else this pass changes copies.
  const auto copy_start = Clock::now();
  json files = owned_member(IndexJsonCache::aoci, root, aoci, *old_files);
  json chunk_map = owned_member(IndexJsonCache::chunks, root, chunks_doc, *old_chunks);
  old_files = old_chunks = nullptr;  // moved out or left to other readers: no longer this pass's
  const std::uint64_t copy_ms = ms_since(copy_start);
  chunks_doc.reset();
  // Every path whose layer, symbols or deps this pass may change: the listed ones and those relinked.
  std::set<std::string> counted;
  if (tally) {
    for (const auto& o : outcomes) counted.insert(o.change->path);
    counted.insert(relink.begin(), relink.end());
    for (const auto& p : counted)
      if (auto e = files.find(p); e != files.end()) tally->remove(*e);
  }
  // The layers whose shards this pass rewrites: those of every entry it changes, before and after.
  std::set<std::string, std::less<>> touched_layers;
  apply_outcomes(outcomes, files, chunk_map, touched, touched_layers);
  for (const auto& k : kept)
    if (!rechecked.contains(k)) relink.erase(k);

  // Step 9: the graph. Resolution only asks which paths the index holds, and the graph step
  // adds or removes none, so the file map itself serves as the snapshot.
  const auto graph_start = Clock::now();
  if (new_files) {
    // The resolution sets `deps` and `dependents` of every entry and nothing else: an entry
    // whose two lists come out as they were keeps its texts.
    const std::vector<bool> relinked = resolve_module_imports(files);
    std::size_t i = 0;
    for (auto it = files.begin(); it != files.end(); ++it, ++i)
      if (relinked[i]) touched.insert(it.key());
  } else {
    // Indexing every path costs about as much as scanning the map some dozens of times (the
    // stem fallback): a pass with few imports to resolve asks the map directly.
    std::size_t imports = 0;
    for (const auto& p : relink)
      if (const json* entry = entry_of(files, p)) imports += array_size(*entry, "imports");
    std::optional<ImportResolver> resolver;
    for (const auto& p : relink) {
      json* entry = entry_of(files, p);
      if (!entry) continue;
      std::vector<std::string> deps;
      for (const auto& spec : text_items(*entry, "imports")) {
        if (!resolver) resolver.emplace(files, imports > kDirectResolveImports);
        auto target = resolver->resolve(p, spec);
        if (target && *target != p && std::find(deps.begin(), deps.end(), *target) == deps.end()) deps.push_back(*target);
      }
      std::sort(deps.begin(), deps.end());
      // An importer looked at again for the new files whose links come out as they were, its
      // entry untouched: nothing of it, nor of its layer, is written again.
      if (auto o = old_links.find(p);
          rechecked.contains(p) && o != old_links.end() && o->second == deps && json_member(*entry, "deps") == json(deps))
        continue;
      if (auto o = old_links.find(p); o != old_links.end())
        for (const auto& d : o->second) erase_dependent(files, d, p, touched);
      touched.insert(p);
      (*entry)["deps"] = deps;
      for (const auto& d : deps) add_dependent(files, d, p, touched);
    }
    for (const auto& x : removed_set)
      if (auto o = old_links.find(x); o != old_links.end())
        for (const auto& d : o->second) erase_dependent(files, d, x, touched);
  }
  aoci.reset();
  for (const auto& t : touched) texts.forget(t);
  const std::uint64_t graph_ms = ms_since(graph_start);
  // The time of each step after the graph goes into the answer's phases (the benchmark's split).
  json phases{{"copy_ms", copy_ms}, {"decide_ms", decide_ms}, {"graph_ms", graph_ms}};
  auto lap = [&, t = Clock::now()](const char* what) mutable {
    phases[what] = ms_since(t);
    t = Clock::now();
  };

  // Steps 10 and 11: the document and the builder record.
  if (tally) {
    for (const auto& p : counted)
      if (auto e = files.find(p); e != files.end()) tally->add(*e);
  } else {
    tally.emplace();
    for (const auto& e : files) tally->add(e);
  }
  json layers = tally->layers_json();
  const std::uint64_t symbols = tally->symbols, edges = tally->edges;
  const std::uint64_t file_count = files.size();
  const auto indexed_time = std::chrono::system_clock::now();
  const std::string indexed_at = core::rfc3339_utc(indexed_time);
  json doc{{"version", 1},
           {"project", root.string()},
           {"indexed_at", indexed_at},
           {"stats",
            {{"files", file_count},
             {"symbols", symbols},
             // A current document keeps the counts of the full pass it lies over.
             {"reused", json_member(prev_stats, "reused").is_number_unsigned() ? prev_stats["reused"] : json(0)},
             {"skipped", json_member(prev_stats, "skipped").is_number_unsigned() ? prev_stats["skipped"] : json(0)},
             {"edges", edges}}},
           {"layers", std::move(layers)},
           {"files", std::move(files)}};
  const UpdateCounts counts{n_changed, n_removed, n_unchanged, n_hash_reindexed, file_count, symbols};
  const json builder = update_builder(counts, start, lock_wait_ms, graph_ms);

  // Step 12: the writes, stopping at the first failure: the shards of the layers this pass
  // touched and the two manifests, which say that those shards are newer than aoci.json,
  // chunks.json and aoci.query.json. Those three stay as the last full pass wrote them: every
  // reader lays the newer shards over them (load_aoci_json and the others), and a build or a
  // repair writes them whole again. The chunk side goes first: the layer manifest, last, is the
  // pass's commit point (a kill before it leaves the chunk manifest of another pass, which the
  // health check reports).
  lap("document_ms");
  std::set<std::string, std::less<>> chunk_layers;
  for (const auto& o : outcomes) chunk_layers.insert(layer_of_path(o.change->path));
  const json& doc_files = doc["files"];
  for (const auto& t : touched)
    if (auto e = doc_files.find(t); e != doc_files.end()) touched_layers.insert(shard_layer_of(*e));
  auto chunk_manifest = write_touched_chunk_shards(root, chunk_map, indexed_at, complete, chunk_layers, *chunk_manifest_before);
  if (!chunk_manifest) return std::unexpected(chunk_manifest.error());
  lap("chunk_shards_ms");
  ShardWriteTimes shard_times;
  auto shard_manifest = write_touched_index_shards(root, doc, touched_layers, *layer_manifest_before, builder, &shard_times);
  if (!shard_manifest) return std::unexpected(shard_manifest.error());
  lap("layer_shards_ms");
  phases["layer_shards_split_ms"] = shard_split_ms(shard_times);
  // The current documents go into the file cache as readers would make them, so the next
  // reader (and the next pass) of this process makes none.
  store_query_cache(root, std::move(query), touched, doc_files, indexed_at);
  store_current_json(IndexJsonCache::aoci, root, std::move(doc));
  store_current_json(IndexJsonCache::chunks, root,
                     json{{"complete", complete}, {"files", std::move(chunk_map)}, {"indexed_at", indexed_at}, {"version", 1}});
  const auto written_doc = load_aoci_json(root);
  const auto written_chunks = load_chunks_json(root);
  const json& written_chunk_map = json_member(*written_chunks, "files");
  lap("query_cache_ms");
  keep_entry_texts(root, written_doc, written_chunks);
  note_index_confirmed(root, indexed_at, indexed_time);
  last_phases() = std::move(phases);
  if (clear_marker) clear_dirty_marker(root, seen_marker);

  std::uint64_t chunk_total = 0;
  for (const auto& e : written_chunk_map) chunk_total += array_size(e, "chunks");
  return update_report(root, counts, chunk_total, *shard_manifest, *chunk_manifest, indexed_at, start);
}

}  // namespace

std::expected<json, std::string> update_index_pass(const fs::path& root, const std::vector<std::string>& changed,
                                                   bool clear_marker, std::uint64_t lock_wait_ms) {
  return run_update(root, changed, clear_marker, lock_wait_ms, Clock::now(), true);
}

json last_update_phases() { return last_phases(); }

void set_update_step_hook_for_tests(std::function<void(std::string_view step)> hook) {
  std::lock_guard lock(hook_mutex());
  step_hook() = std::move(hook);
}

std::expected<json, std::string> locked_index_pass(
    const fs::path& root, std::string_view failed_label,
    const std::function<std::expected<json, std::string>(std::uint64_t lock_wait_ms)>& pass) {
  std::lock_guard process_lock(index_build_mutex());
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("project не найден: " + root.string());
  const auto lock_start = Clock::now();
  auto lock = IndexLock::acquire(root);
  const std::uint64_t lock_wait_ms = ms_since(lock_start);
  if (!lock) return std::unexpected(lock.error());
  try {
    auto result = pass(lock_wait_ms);
    run_index_step_hook("done");
    return result;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(failed_label) + e.what());
  }
}

std::expected<json, std::string> update_project_index(const fs::path& root, const std::vector<std::string>& changed,
                                                      bool clear_marker) {
  const auto start = Clock::now();
  auto result = locked_index_pass(root, "index update failed: ", [&](std::uint64_t lock_wait_ms) {
    return run_update(root, changed, clear_marker, lock_wait_ms, Clock::now());
  });
  if (!result || !result->contains("needs_build")) return result;
  // The files were not of one pass (or there were none to build on): a build, under the same
  // locks once these are let go, makes every one again.
  auto built = build_index(root, BuildOptions{.force = false, .clear_marker = clear_marker});
  if (!built) return built;
  return json{{"ok", true},
              {"rebuilt", true},
              {"files", (*built)["files"]},
              {"symbols", (*built)["symbols"]},
              {"chunks", (*built)["chunks"]},
              {"manifest", (*built)["manifest"]},
              {"shard_layers", (*built)["shard_layers"]},
              {"chunk_layers", (*built)["chunk_layers"]},
              {"indexed_at", built->value("indexed_at", json())},
              {"ms", ms_since(start)}};
}

}  // namespace qyx::index
