#include "index-core/query_engine.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <map>
#include <mutex>

#include "common/core/file_stamp.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_freshness.hpp"
#include "index-core/index_health.hpp"
#include "index-core/index_lock.hpp"
#include "index-core/index_overlay.hpp"
#include "index-core/json_member.hpp"
#include "index-core/query_view.hpp"
#include "index-core/single_flight.hpp"
#include "index-core/token_file.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

constexpr std::uint64_t kUnknownAge = 999999;
constexpr std::size_t kViewCacheEntries = 5;

struct CachedView {
  std::shared_ptr<const PreparedView> view;
  std::uint64_t stored = 0;  // the order of storing
};
struct ViewCache {
  std::mutex mu;
  std::map<std::string, CachedView> views;
  std::uint64_t stores = 0;
};
// Never destroyed (see the header).
ViewCache& view_cache() {
  static auto* const c = new ViewCache;
  return *c;
}

struct timespec now_realtime() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// Whole seconds from a modification time to now; unknown when it lies in the future.
std::uint64_t age_of(const struct timespec& mtime) {
  const struct timespec now = now_realtime();
  if (mtime.tv_sec > now.tv_sec || (mtime.tv_sec == now.tv_sec && mtime.tv_nsec > now.tv_nsec)) return kUnknownAge;
  long long secs = now.tv_sec - mtime.tv_sec;
  if (now.tv_nsec < mtime.tv_nsec) --secs;
  return static_cast<std::uint64_t>(secs);
}

std::uint64_t file_age_secs(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return kUnknownAge;
  return age_of(st.st_mtim);
}

bool is_plain_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A source file: its metadata readable and its last write after the epoch.
std::optional<QuerySource> usable(const fs::path& p, std::string kind) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0 || (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0)) return std::nullopt;
  QuerySource s;
  s.path = p;
  s.kind = std::move(kind);
  s.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
               static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

fs::path shards_dir(const fs::path& root) { return qyx_dir(root) / kLayerShardsDir; }

// The manifest's record of the layer when the manifest describes version-2 shards.
const json* manifest_layer_record(const JsonValue& m, const std::string& layer) {
  if (!m || !m->is_object()) return nullptr;
  auto layers = m->find("layers");
  auto version = m->find("index_version");
  if (layers == m->end() || !layers->is_object() || version == m->end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() < 2)
    return nullptr;
  auto entry = layers->find(layer);
  return entry == layers->end() || !entry->is_object() ? nullptr : &*entry;
}

// The plain names of the record's files (each part's), or nothing when one is not plain or none is named.
std::optional<std::vector<std::string>> part_names(const json& record) {
  std::vector<std::string> names;
  for (const json* part : shard_parts(record)) {
    auto shard = part->find("shard");
    if (shard == part->end() || !shard->is_string() || !is_plain_shard_name(shard->get_ref<const std::string&>()))
      return std::nullopt;
    names.push_back(shard->get<std::string>());
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string source_key(const std::string& root, const std::string& layer, const QuerySource& s) {
  return root + "|" + layer + "|(" + u128_text(s.mtime_ns) + ", " + std::to_string(s.size) + ")|" + s.kind;
}

std::shared_ptr<const PreparedView> cache_lookup(const std::string& key) {
  auto& c = view_cache();
  std::lock_guard lk(c.mu);
  auto it = c.views.find(key);
  return it == c.views.end() ? nullptr : it->second.view;
}

// The key and view stored last under a key that starts with `prefix` (a root and layer, any
// stamps): what the next view of that root and layer is prepared from. Empty when none.
std::pair<std::string, std::shared_ptr<const PreparedView>> cache_latest(const std::string& prefix) {
  auto& c = view_cache();
  std::lock_guard lk(c.mu);
  std::pair<std::string, std::shared_ptr<const PreparedView>> out;
  std::uint64_t newest = 0;
  for (auto it = c.views.lower_bound(prefix); it != c.views.end() && it->first.starts_with(prefix); ++it)
    if (!out.second || it->second.stored > newest) {
      out = {it->first, it->second.view};
      newest = it->second.stored;
    }
  return out;
}

// `replaced`: the key of the view this one was prepared from, whose stamps are gone; it leaves
// the cache so that the docs this view no longer holds are freed.
void cache_store(const std::string& key, std::shared_ptr<const PreparedView> view, const std::string& replaced) {
  auto& c = view_cache();
  std::lock_guard lk(c.mu);
  if (!replaced.empty() && replaced != key) c.views.erase(replaced);
  if (c.views.size() >= kViewCacheEntries && !c.views.contains(key)) c.views.clear();
  c.views[key] = CachedView{std::move(view), ++c.stores};
}

std::string indexed_at_of(const JsonValue& doc) {
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("indexed_at");
  return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_lock_busy_error(const std::string& error, const std::string& root) {
  return error == "index.lock занят: " + root;
}

}  // namespace

bool is_plain_shard_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                            std::string_view::npos;
}

std::uint64_t shards_manifest_age_secs(const fs::path& root) {
  return file_age_secs(index_shards_manifest_path(root));
}

std::optional<QuerySource> resolve_query_source(const fs::path& root, const std::string& layer) {
  if (!layer.empty()) {
    const JsonValue m = load_shards_manifest(root);
    if (const json* record = manifest_layer_record(m, layer))
      if (auto names = part_names(*record)) {
        // A layer of parts: stamped by the newest part and their sizes together (a rewritten
        // part is a new file).
        std::optional<QuerySource> s;
        bool all = true;
        for (const auto& name : *names) {
          auto one = usable(shards_dir(root) / name, "shard");
          if (!(all = one.has_value())) break;
          if (!s) {
            s = std::move(one);
            continue;
          }
          s->mtime_ns = std::max(s->mtime_ns, one->mtime_ns);
          s->size += one->size;
        }
        if (all) {
          s->age_secs = shards_manifest_age_secs(root);
          return s;
        }
      }
    if (auto s = usable(shards_dir(root) / (shard_file_stem(layer) + ".json"), "legacy_shard")) {
      s->age_secs = file_age_secs(s->path);
      return s;
    }
    return std::nullopt;
  }
  for (auto [path, kind] : {std::pair{query_cache_path(root), "query_cache"}, std::pair{aoci_json_path(root), "aoci"}})
    if (auto s = usable(path, kind)) {
      s->age_secs = file_age_secs(s->path);
      // An update leaves the file and writes the layer shards laid over it with their manifest:
      // the manifest's stamp is part of what a reader answers from.
      if (auto m = usable(index_shards_manifest_path(root), kind)) {
        s->mtime_ns = std::max(s->mtime_ns, m->mtime_ns);
        s->size += m->size;
        s->age_secs = std::min(s->age_secs, file_age_secs(m->path));
      }
      return s;
    }
  return std::nullopt;
}

namespace {

// The documents of layers of parts put together, each with the stamps of the part files it
// was read from (stamped before the read, as the file cache does): while they are the same, so
// is the whole. Never destroyed, like the view cache; emptied past a bound.
struct JoinedShard {
  std::vector<core::FileStamp> stamps;
  JsonValue doc;
};
struct JoinedShards {
  std::mutex mu;
  std::map<std::string, JoinedShard> joined;
};
JoinedShards& joined_shards() {
  static auto* j = new JoinedShards;
  return *j;
}

// The parts' members in one document: the first part's head without its number, the record's
// indexed_at.
std::expected<JsonValue, ShardReadError> join_parts(const std::vector<fs::path>& paths, const json& record) {
  auto whole = std::make_shared<json>(json::object());
  json& files = (*whole)["files"] = json::object();
  auto& map = files.get_ref<json::object_t&>();
  for (const auto& path : paths) {
    auto text = platform::read_qyx_file(path);
    auto doc = text ? core::parse_json(*text) : std::unexpected(core::JsonError{});
    if (!doc || !doc->is_object()) return std::unexpected(ShardReadError{ShardReadState::corrupt, path});
    if (&path == &paths.front())
      for (auto it = doc->begin(); it != doc->end(); ++it)
        if (it.key() != "files" && it.key() != "part") (*whole)[it.key()] = *it;
    // The parts are in path order: each member goes in at the end.
    if (auto f = doc->find("files"); f != doc->end() && f->is_object())
      for (auto& [path_key, entry] : f->get_ref<json::object_t&>()) map.emplace_hint(map.end(), path_key, std::move(entry));
  }
  if (auto at = record.find("indexed_at"); at != record.end() && at->is_string()) (*whole)["indexed_at"] = *at;
  return JsonValue(std::move(whole));
}

}  // namespace

std::expected<JsonValue, ShardReadError> read_shard_of_record(const fs::path& dir, const json& record) {
  auto names = part_names(record);
  if (!names) return std::unexpected(ShardReadError{ShardReadState::absent, {}});
  std::vector<fs::path> paths;
  std::vector<core::FileStamp> stamps;
  for (const auto& name : *names) {
    const fs::path& path = paths.emplace_back(dir / name);
    const auto stamp = is_plain_file(path) ? core::file_stamp(path) : std::nullopt;
    if (!stamp) return std::unexpected(ShardReadError{ShardReadState::absent, path});
    stamps.push_back(*stamp);
  }
  if (paths.size() == 1) {
    auto doc = load_json_file_cached(paths.front());
    if (!doc || doc->is_null()) return std::unexpected(ShardReadError{ShardReadState::corrupt, paths.front()});
    return doc;
  }
  // A layer of parts is read past the path cache, whose other files its many parts would push out.
  const std::string key = paths.front().string();
  auto& j = joined_shards();
  {
    std::lock_guard lock(j.mu);
    if (auto it = j.joined.find(key); it != j.joined.end() && it->second.stamps == stamps) return it->second.doc;
  }
  auto whole = join_parts(paths, record);
  if (!whole) return whole;
  std::lock_guard lock(j.mu);
  if (j.joined.size() >= 64) j.joined.clear();
  j.joined[key] = JoinedShard{std::move(stamps), *whole};
  return whole;
}

std::expected<JsonValue, ShardReadError> read_layer_shard(const fs::path& root, const std::string& layer) {
  const JsonValue m = load_shards_manifest(root);
  if (const json* record = manifest_layer_record(m, layer); record && part_names(*record)) {
    return read_shard_of_record(shards_dir(root), *record);
  }
  const fs::path path = shards_dir(root) / (shard_file_stem(layer) + ".json");
  if (!is_plain_file(path)) return std::unexpected(ShardReadError{ShardReadState::absent, fs::path()});
  auto doc = load_json_file_cached(path);
  if (!doc || doc->is_null()) return std::unexpected(ShardReadError{ShardReadState::corrupt, path});
  return doc;
}

IndexView load_index_view(const fs::path& root, const std::string& layer) {
  if (!layer.empty()) {
    if (auto shard = read_layer_shard(root, layer)) {
      const json& s = **shard;
      auto part = [&](const char* key) { return s.is_object() && s.contains(key) ? s[key] : json(); };
      return {std::make_shared<const json>(json{{"files", part("files")}, {"indexed_at", part("indexed_at")}}), "shard"};
    }
  }
  if (auto q = load_query_cache_json(root); q && !q->is_null()) return {q, "query_cache"};
  return {load_aoci_json(root), "aoci"};
}

json filter_index_by_layer(const json& files, const std::string& layer) {
  json out = json::object();
  if (!files.is_object()) return out;
  for (const auto& [path, entry] : files.items())
    if (entry.is_object()) {
      auto l = entry.find("layer");
      if (l != entry.end() && l->is_string() && l->get_ref<const std::string&>() == layer) out[path] = entry;
    }
  return out;
}

std::string join_json_strings(const json& value) {
  std::string out;
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) {
      out += v.get_ref<const std::string&>();
      out += ' ';
    }
  return out;
}

namespace {

// A doc of an earlier view or base, by path.
std::shared_ptr<const PreparedDoc> doc_in(const ViewSegment& seg, std::string_view path) {
  auto it = std::lower_bound(seg.docs.begin(), seg.docs.end(), path,
                             [](const auto& d, std::string_view p) { return d->path < p; });
  return it != seg.docs.end() && (*it)->path == path ? *it : nullptr;
}

EarlierDoc earlier_in(std::shared_ptr<const PreparedView> previous) {
  if (!previous) return nullptr;
  // A reading asks in path order, mostly within one layer: the segment of the last doc found is
  // searched first. One reading at a time calls it.
  struct Index {
    std::shared_ptr<const PreparedView> view;
    const ViewSegment* last = nullptr;
  };
  auto index = std::make_shared<Index>();
  index->view = std::move(previous);
  return [index](std::string_view path) -> std::shared_ptr<const PreparedDoc> {
    if (index->last)
      if (auto d = doc_in(*index->last, path)) return d;
    for (const auto& seg : index->view->segments)
      if (seg.get() != index->last)
        if (auto d = doc_in(*seg, path)) {
          index->last = seg.get();
          return d;
        }
    return nullptr;
  };
}

// The segment of `previous` named `name` when it holds exactly `docs` (the same docs in the same
// order): taken over instead of inverting its tokens again.
std::shared_ptr<const ViewSegment> same_segment(const PreparedView* previous, const std::string& name,
                                                const std::vector<std::shared_ptr<const PreparedDoc>>& docs) {
  if (!previous) return nullptr;
  for (const auto& seg : previous->segments)
    if (seg->name == name) return seg->docs == docs ? seg : nullptr;
  return nullptr;
}

}  // namespace

std::shared_ptr<const PreparedView> prepare_query_view(const json& files, std::string indexed_at,
                                                      const PreparedView* previous) {
  std::vector<std::shared_ptr<const PreparedDoc>> docs;
  if (files.is_object()) {
    docs.reserve(files.size());
    // The previous docs are only looked at here: no reference to the view is kept.
    std::shared_ptr<const PreparedView> held(previous, [](const PreparedView*) {});
    const EarlierDoc earlier = earlier_in(held);
    for (const auto& [path, entry] : files.items()) docs.push_back(prepare_doc(path, entry, earlier));
  }
  return make_prepared_view(std::move(indexed_at), {make_view_segment("", std::move(docs))});
}

namespace {

// ---- Views read straight from the index's texts (query_view.hpp), without their parsed trees.

// A view and the name of its source; no view when the texts are left to the parsed documents.
struct LeanView {
  std::shared_ptr<const PreparedView> view;
  std::string source;
};

std::string indexed_at_text(const json& at) { return at.is_string() ? at.get<std::string>() : std::string(); }

// A whole-index file read lean: its docs grouped by layer (an entry without a string layer
// under "(root)", as the overlay groups them).
struct LeanBase {
  json indexed_at;
  std::vector<std::shared_ptr<const ViewSegment>> groups;
  std::unordered_map<std::string_view, std::uint32_t> group_of;  // path -> group (viewing the docs)
};
struct LeanBases {
  std::mutex mu;
  std::map<std::string, std::pair<core::FileStamp, std::shared_ptr<const LeanBase>>> bases;  // by file
  SingleFlight<std::optional<std::shared_ptr<const LeanBase>>> flights;
};
LeanBases& lean_bases() {
  static auto* const b = new LeanBases;
  return *b;
}

// Read failures (a missing or unreadable file) and texts the scan leaves to the whole parse.
enum class LeanRead { unreadable, unscanned };

std::expected<ScannedIndex, LeanRead> scan_file(const fs::path& file, const EarlierDoc& earlier) {
  auto text = platform::read_qyx_file(file);
  if (!text) return std::unexpected(LeanRead::unreadable);
  auto scanned = scan_index_text(*text, earlier);
  if (!scanned) return std::unexpected(LeanRead::unscanned);
  return std::move(*scanned);
}

// The base of `file` under `stamp`: null when the file cannot be read, nothing when its text is
// the whole parse's. One per file is kept: a rewritten file's old base goes as its views do.
std::optional<std::shared_ptr<const LeanBase>> lean_base(const fs::path& file, const core::FileStamp& stamp,
                                                         const EarlierDoc& earlier, const PreparedView* previous) {
  LeanBases& b = lean_bases();
  const std::string key = file.string();
  {
    std::lock_guard lock(b.mu);
    if (auto it = b.bases.find(key); it != b.bases.end() && it->second.first == stamp) return it->second.second;
  }
  return b.flights
      .run(key + "|" + u128_text(stamp.mtime_ns) + "|" + std::to_string(stamp.size),
           [&]() -> std::optional<std::shared_ptr<const LeanBase>> {
             auto scanned = scan_file(file, earlier);
             if (!scanned)
               return scanned.error() == LeanRead::unreadable ? std::optional(std::shared_ptr<const LeanBase>())
                                                              : std::nullopt;
             auto base = std::make_shared<LeanBase>();
             base->indexed_at = std::move(scanned->indexed_at);
             std::map<std::string, std::vector<std::shared_ptr<const PreparedDoc>>> groups;
             for (auto& d : scanned->docs) groups[d->layer_is_string ? d->layer : "(root)"].push_back(std::move(d));
             for (auto& [name, docs] : groups) {
               for (const auto& d : docs)
                 base->group_of.emplace(d->path, static_cast<std::uint32_t>(base->groups.size()));
               auto same = same_segment(previous, name, docs);
               base->groups.push_back(same ? std::move(same) : make_view_segment(name, std::move(docs)));
             }
             std::shared_ptr<const LeanBase> out = std::move(base);
             std::lock_guard lock(b.mu);
             if (b.bases.size() >= 9 && !b.bases.contains(key)) b.bases.clear();
             b.bases[key] = {stamp, out};
             return out;
           })
      .first;
}

// Layer shards read lean, by path and stamp (an update rewrites one; the others are read once).
struct LeanShards {
  std::mutex mu;
  std::map<std::string, std::pair<core::FileStamp, std::shared_ptr<const ScannedIndex>>> shards;
};
LeanShards& lean_shards() {
  static auto* const s = new LeanShards;
  return *s;
}
std::expected<std::shared_ptr<const ScannedIndex>, LeanRead> lean_shard(const fs::path& file,
                                                                        const EarlierDoc& earlier) {
  const auto stamp = core::file_stamp(file);
  if (!stamp) return std::unexpected(LeanRead::unreadable);
  LeanShards& s = lean_shards();
  const std::string key = file.string();
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.shards.find(key); it != s.shards.end() && it->second.first == *stamp) return it->second.second;
  }
  auto scanned = scan_file(file, earlier);
  if (!scanned) return std::unexpected(scanned.error());
  auto out = std::make_shared<const ScannedIndex>(std::move(*scanned));
  std::lock_guard lock(s.mu);
  if (s.shards.size() >= 64 && !s.shards.contains(key)) s.shards.clear();
  s.shards[key] = {*stamp, out};
  return out;
}

// The base with the newer layer shards the manifest names laid over it, as load_query_cache_json
// makes its document: the base's groups that no newer shard touches are shared as they are.
std::optional<std::shared_ptr<const PreparedView>> lean_overlaid(const fs::path& root, const LeanBase& base,
                                                                 const EarlierDoc& earlier,
                                                                 const PreparedView* previous) {
  auto as_is = [&] { return make_prepared_view(indexed_at_text(base.indexed_at), base.groups); };
  const JsonValue m = load_shards_manifest(root);
  if (!m || !overlay_applies(json{{"indexed_at", base.indexed_at}}, *m)) return as_is();
  const json& layers = json_member(*m, "layers");
  if (!layers.is_object()) return as_is();
  std::map<std::string, KeptOfLayer, std::less<>> kept;
  struct Newer {
    std::shared_ptr<const PreparedDoc> doc;
    std::string layer;
  };
  std::map<std::string, Newer, std::less<>> newer;
  std::vector<std::shared_ptr<const ScannedIndex>> held;
  bool unscanned = false;  // a shard the lean reader cannot take: the caller prepares from the texts
  const bool sorted = sort_layer_parts(*m, kept, [&](const std::string& layer, const json& part, const json& at) {
    const json& name = json_member(part, "shard");
    if (!name.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>())) return false;
    auto shard = lean_shard(shards_dir(root) / name.get_ref<const std::string&>(), earlier);
    if (!shard && shard.error() == LeanRead::unscanned) {
      unscanned = true;
      return false;
    }
    if (!shard || (*shard)->indexed_at != at || !(*shard)->has_files) return false;
    for (const auto& d : (*shard)->docs) newer.insert_or_assign(d->path, Newer{d, layer});
    held.push_back(*shard);
    return true;
  });
  if (unscanned) return std::nullopt;
  if (!sorted) return as_is();
  // A group changes when its layer has newer parts, or a newer member replaces one of its own.
  std::vector<bool> replaced(base.groups.size());
  for (const auto& [path, n] : newer)
    if (auto g = base.group_of.find(path); g != base.group_of.end()) replaced[g->second] = true;
  std::map<std::string, std::vector<std::shared_ptr<const PreparedDoc>>> rebuilt;
  std::vector<std::shared_ptr<const ViewSegment>> segments;
  for (std::size_t g = 0; g < base.groups.size(); ++g) {
    const ViewSegment& seg = *base.groups[g];
    auto keep = kept.find(seg.name);
    if (keep == kept.end()) continue;  // a layer the manifest no longer has
    if (keep->second.all && !replaced[g]) {
      segments.push_back(base.groups[g]);
      continue;
    }
    auto& docs = rebuilt[seg.name];
    for (const auto& d : seg.docs)
      if (keep->second.holds(d->path) && !newer.contains(d->path)) docs.push_back(d);
  }
  for (auto& [path, n] : newer) rebuilt[n.layer].push_back(std::move(n.doc));
  for (auto& [name, docs] : rebuilt) {
    std::sort(docs.begin(), docs.end(), [](const auto& x, const auto& y) { return x->path < y->path; });
    auto same = same_segment(previous, name, docs);
    segments.push_back(same ? std::move(same) : make_view_segment(name, std::move(docs)));
  }
  return make_prepared_view(indexed_at_text(json_member(*m, "indexed_at")), std::move(segments));
}

// The view of all layers: the query cache, else the full index, each with the newer shards over it.
std::optional<LeanView> lean_whole_view(const fs::path& root, const std::shared_ptr<const PreparedView>& previous) {
  for (auto [file, kind] : {std::pair{query_cache_path(root), "query_cache"}, std::pair{aoci_json_path(root), "aoci"}}) {
    const auto stamp = core::file_stamp(file);
    if (!stamp) continue;
    // Docs of the earlier view of these layers are taken over where their entries are the same.
    const EarlierDoc earlier = earlier_in(previous);
    auto base = lean_base(file, *stamp, earlier, previous.get());
    if (!base) return std::nullopt;
    if (!*base) continue;
    const std::shared_ptr<const LeanBase> held = *base;
    EarlierDoc either = [earlier, held](std::string_view path) -> std::shared_ptr<const PreparedDoc> {
      if (earlier)
        if (auto d = earlier(path)) return d;
      auto g = held->group_of.find(path);
      return g == held->group_of.end() ? nullptr : doc_in(*held->groups[g->second], path);
    };
    auto view = lean_overlaid(root, *held, either, previous.get());
    if (!view) return std::nullopt;
    return LeanView{*view, kind};
  }
  return std::nullopt;  // no index: the parsed path builds one
}

// A layer's view: its shard (one file or its parts), else the whole view's docs of the layer.
std::optional<LeanView> lean_layer_view(const fs::path& root, const std::string& layer,
                                        const std::shared_ptr<const PreparedView>& previous) {
  const EarlierDoc earlier = earlier_in(previous);
  std::vector<fs::path> paths;
  const JsonValue m = load_shards_manifest(root);
  const json* record = manifest_layer_record(m, layer);
  const auto names = record ? part_names(*record) : std::nullopt;
  if (names)
    for (const auto& name : *names) paths.push_back(shards_dir(root) / name);
  else
    paths.push_back(shards_dir(root) / (shard_file_stem(layer) + ".json"));
  bool usable = std::all_of(paths.begin(), paths.end(), [](const fs::path& p) { return is_plain_file(p); });
  if (usable) {
    std::vector<std::shared_ptr<const PreparedDoc>> docs;
    json at;
    for (const auto& path : paths) {
      auto shard = lean_shard(path, earlier);
      if (!shard && shard.error() == LeanRead::unscanned) return std::nullopt;
      if (!shard) {
        usable = false;
        break;
      }
      if (&path == &paths.front()) at = (*shard)->indexed_at;
      docs.insert(docs.end(), (*shard)->docs.begin(), (*shard)->docs.end());
    }
    if (usable) {
      if (paths.size() > 1) {
        // Parts in path order; a path in two keeps its first member, as the joined document does.
        std::stable_sort(docs.begin(), docs.end(), [](const auto& x, const auto& y) { return x->path < y->path; });
        docs.erase(std::unique(docs.begin(), docs.end(), [](const auto& x, const auto& y) { return x->path == y->path; }),
                   docs.end());
        if (auto rec_at = record->find("indexed_at"); rec_at != record->end() && rec_at->is_string()) at = *rec_at;
      }
      return LeanView{make_prepared_view(indexed_at_text(at), {make_view_segment(layer, std::move(docs))}), "shard"};
    }
  }
  // No usable shard: the whole view's docs of the layer.
  auto whole = lean_whole_view(root, nullptr);
  if (!whole) return std::nullopt;
  std::vector<std::shared_ptr<const PreparedDoc>> docs;
  for (const auto& seg : whole->view->segments)
    for (const auto& d : seg->docs)
      if (d->layer_is_string && d->layer == layer) docs.push_back(d);
  std::sort(docs.begin(), docs.end(), [](const auto& x, const auto& y) { return x->path < y->path; });
  return LeanView{make_prepared_view(whole->view->indexed_at, {make_view_segment(layer, std::move(docs))}),
                  whole->source};
}

// The view of all layers from the layers' token files, when they hold what the whole view above
// would answer: the query cache (else aoci.json) is of the full pass the shards lie over (its
// indexed_at read from its last bytes) and no newer than the manifest, every shard newer than
// it is in step with the manifest, and every layer's record names a token file there whole.
// Nothing otherwise (an index of the form before them, a writer stopped between its files, a
// damaged file): the texts are read as before. The segments of `previous` read from the same
// files are taken over.
std::atomic<bool> g_read_token_files{true};
std::atomic<std::uint64_t> g_token_views{0};

std::optional<LeanView> token_whole_view(const fs::path& root, const std::shared_ptr<const PreparedView>& previous) {
  if (!g_read_token_files.load(std::memory_order_relaxed)) return std::nullopt;
  const auto manifest_stamp = core::file_stamp(index_shards_manifest_path(root));
  if (!manifest_stamp) return std::nullopt;
  const JsonValue m = load_shards_manifest(root);
  if (!m) return std::nullopt;
  const json& version = json_member(*m, "index_version");
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() < 2) return std::nullopt;
  const json& layers = json_member(*m, "layers");
  const json& full_at = json_member(*m, "full_index_at");
  if (!layers.is_object() || !full_at.is_string()) return std::nullopt;
  auto base_stamp = core::file_stamp(query_cache_path(root));
  const bool query_cache = base_stamp.has_value();
  const fs::path base = query_cache ? query_cache_path(root) : aoci_json_path(root);
  if (!query_cache) base_stamp = core::file_stamp(base);
  if (!base_stamp || base_stamp->mtime_ns > manifest_stamp->mtime_ns ||
      tail_indexed_at(base, query_cache ? "\"indexed_at\":" : "\n  \"indexed_at\": ") != full_at ||
      !newer_shards_in_step(root, *m, kLayerShardsDir))
    return std::nullopt;
  std::map<std::string, std::shared_ptr<const ViewSegment>, std::less<>> earlier;
  if (previous)
    for (const auto& seg : previous->segments)
      if (!seg->source.empty()) earlier.emplace(seg->source, seg);
  std::vector<std::shared_ptr<const ViewSegment>> segments;
  for (const auto& record : layers) {
    const json& name = json_member(record, kTokenFileKey);
    const json& hash = json_member(record, kTokenHashKey);
    if (!name.is_string() || !hash.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>()))
      return std::nullopt;
    const std::string source = name.get<std::string>() + "|" + hash.get<std::string>();
    if (auto e = earlier.find(source); e != earlier.end()) {
      segments.push_back(e->second);
      continue;
    }
    auto seg = read_token_file(shards_dir(root) / name.get_ref<const std::string&>(), hash.get_ref<const std::string&>());
    if (!seg) return std::nullopt;
    auto named = std::const_pointer_cast<ViewSegment>(seg);
    named->source = source;
    segments.push_back(std::move(seg));
  }
  g_token_views.fetch_add(1, std::memory_order_relaxed);
  return LeanView{make_prepared_view(indexed_at_text(json_member(*m, "indexed_at")), std::move(segments)),
                  query_cache ? "query_cache" : "aoci"};
}

SingleFlight<std::optional<LeanView>>& view_flights() {
  static auto* const f = new SingleFlight<std::optional<LeanView>>;
  return *f;
}

}  // namespace

namespace {

// One reading of the index for query_index: `reply(view, total_index, source)` makes the answer
// from the view the query runs on, or nothing to have it read again.
template <class Reply>
std::expected<std::optional<json>, std::string> answer_from_index(const std::string& root, const std::string& layer,
                                                                  const Reply& reply) {
  if (auto src = resolve_query_source(root, layer)) {
    const std::string key = source_key(root, layer, *src);
    if (auto view = cache_lookup(key)) return reply(*view, view->doc_count, src->kind);
    // Read straight from the texts; queries that miss the same key at once share one reading.
    auto [lean, ran] = view_flights().run(key, [&]() -> std::optional<LeanView> {
      auto [base_key, base] = cache_latest(root + "|" + layer + "|");
      std::optional<LeanView> made;
      if (layer.empty() && !(made = token_whole_view(root, base))) made = lean_whole_view(root, base);
      if (!layer.empty()) made = lean_layer_view(root, layer, base);
      if (made) cache_store(key, made->view, base_key);
      return made;
    });
    if (lean) {
      count_cache_lookup(!ran);
      return reply(*lean->view, lean->view->doc_count, lean->source);
    }
  }

  IndexView view = load_index_view(root, layer);
  if (!view.doc || view.doc->is_null()) {
    // Nothing to answer from: the first query builds.
    auto built = build_index(root, BuildOptions{});
    view = load_index_view(root, layer);
    const bool still_missing = !view.doc || view.doc->is_null();
    if (!built) {
      // Another process is rebuilding: its index lock keeps the previous complete index on
      // disk, and a reader answers from that rather than failing.
      if (!is_lock_busy_error(built.error(), root) || still_missing) return std::unexpected(built.error());
    } else if (still_missing) {
      return std::unexpected("index не создан: " + core::json_compact(*built));
    }
  }

  const std::string indexed_at = indexed_at_of(view.doc);
  json filtered;
  const json* files = nullptr;
  if (view.doc->is_object()) {
    auto it = view.doc->find("files");
    if (it != view.doc->end()) files = &*it;
  }
  // A null map stands in for none (never destroyed, like the view cache); `files ? *files :
  // json()` would copy the whole map.
  static const json* const no_files = new json();
  if (!files) files = no_files;
  if (!layer.empty() && view.source != "shard") {
    filtered = filter_index_by_layer(*files, layer);
    files = &filtered;
  }
  const std::uint64_t file_count = files->is_object() ? files->size() : 0;

  std::string key;
  if (auto src = resolve_query_source(root, layer))
    key = source_key(root, layer, *src);
  else
    key = root + "|" + layer + "|" + indexed_at + "|" + std::to_string(file_count) + "|" + view.source;

  auto prepared = cache_lookup(key);
  if (prepared && prepared->indexed_at == indexed_at) {
    count_cache_lookup(true);
  } else {
    count_cache_lookup(false);
    // After an update the source's stamps differ: the view is made from the one prepared
    // before, tokenising only the entries that changed.
    auto [base_key, base] = cache_latest(root + "|" + layer + "|");
    prepared = prepare_query_view(*files, indexed_at, base.get());
    cache_store(key, prepared, base_key);
  }
  return reply(*prepared, file_count, view.source);
}

}  // namespace

std::expected<json, std::string> query_index(const std::string& root, const std::string& query,
                                             const std::string& layer, std::uint64_t limit, std::uint64_t offset) {
  limit = std::clamp<std::uint64_t>(limit, 1, 100);
  offset = std::min<std::uint64_t>(offset, 1'000'000);

  // Known changes are taken in before the answer: the files the dirty marker names, and the
  // folders whose time moved since the index was last known current. Only an old index in which
  // nothing is known to have changed answers first, saying how old it is, while its bounded
  // check (the sweep of the files' stamps) runs in the background (index_freshness). A writer of
  // another process at work leaves the answer to the index there is.
  if (is_plain_file(dirty_marker_path(root)) && !index_locked_elsewhere(root)) (void)take_in_marked_changes(root);
  bool folders_checked = false;

  // The reply, or nothing when the folder check took changes in and the view must be read again.
  auto reply = [&](const PreparedView& view, std::uint64_t total_index,
                   const std::string& source) -> std::optional<json> {
    // A layer shard keeps the id of the pass that last wrote it; the index as a whole is of the
    // pass its manifest names, which is what a build or an update confirms.
    std::string pass = view.indexed_at;
    if (source == "shard")
      if (const JsonValue m = load_shards_manifest(root); m && m->is_object())
        if (auto at = m->find("indexed_at"); at != m->end() && at->is_string()) pass = at->get<std::string>();
    if (!folders_checked) {
      folders_checked = true;
      if (!index_current(root, pass) && !is_plain_file(dirty_marker_path(root)) && !index_locked_elsewhere(root) &&
          take_in_changed_folders(root) == FolderCatchUp::taken_in)
        return std::nullopt;
    }
    auto [matches, total] = score_index_matches(view, query, limit, offset);
    json out = build_query_response(root, query, layer, limit, offset, std::move(matches), total, view.indexed_at,
                                    total_index, source);
    if (const IndexFreshness f = index_freshness(root, pass); !f.current) {
      out["age_secs"] = f.age_secs;
      out["refreshing"] = f.refreshing;
    }
    return out;
  };

  for (;;) {
    auto answer = answer_from_index(root, layer, reply);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer) return std::move(**answer);
  }
}

namespace testing {
std::size_t query_view_cache_size() {
  auto& c = view_cache();
  std::lock_guard lk(c.mu);
  return c.views.size();
}
std::uint64_t docs_tokenised() { return prepared_docs_made(); }
void read_token_files(bool on) { g_read_token_files.store(on, std::memory_order_relaxed); }
std::uint64_t token_views_made() { return g_token_views.load(std::memory_order_relaxed); }
void reset_query_view_cache() {
  {
    auto& c = view_cache();
    std::lock_guard lk(c.mu);
    c.views.clear();
  }
  {
    std::lock_guard lk(lean_bases().mu);
    lean_bases().bases.clear();
  }
  std::lock_guard lk(lean_shards().mu);
  lean_shards().shards.clear();
}
}  // namespace testing

}  // namespace qyx::index
