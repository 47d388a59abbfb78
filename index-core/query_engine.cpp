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
#include "index-core/index_lock.hpp"
#include "index-core/json_member.hpp"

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

bool is_word_char(char32_t cp) { return cp == U'_' || core::is_alphanumeric(cp); }

// Counts every run of word characters of 2 characters up to 60 bytes, lower-cased.
void count_tokens(std::string_view text, PreparedDoc& doc) {
  std::size_t i = 0, run_start = 0, run_chars = 0;
  auto close_run = [&](std::size_t end) {
    if (run_chars >= 2 && end - run_start <= 60) {
      std::string_view run = text.substr(run_start, end - run_start);
      auto low = core::unicode_lower_view(run);
      std::string token = low ? std::string(*low) : core::unicode_lower(run);
      ++doc.term_freq[std::move(token)];
      ++doc.token_count;
    }
    run_chars = 0;
  };
  while (i < text.size()) {
    const std::size_t start = i;
    auto cp = core::decode_utf8(text, i);
    if (cp && is_word_char(*cp)) {
      if (run_chars == 0) run_start = start;
      ++run_chars;
    } else {
      close_run(start);
    }
  }
  close_run(text.size());
}

std::string indexed_at_of(const JsonValue& doc) {
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("indexed_at");
  return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_lock_busy_error(const std::string& error, const std::string& root) {
  return error == "index.lock занят: " + root;
}

// Equal as stored: the same types all the way down and the same values, a float's bits
// included (1 and 1.0, or 0.0 and -0.0, are equal JSON values but are written differently).
bool same_json(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same_json(*x, *y)) return false;
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k)
        if (!same_json(a[k], b[k])) return false;
      return true;
    }
    case json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

std::atomic<std::uint64_t> g_docs_tokenised{0};

std::shared_ptr<const PreparedDoc> prepare_doc(const std::string& path, const json& entry) {
  g_docs_tokenised.fetch_add(1, std::memory_order_relaxed);
  auto doc = std::make_shared<PreparedDoc>();
  doc->path = path;
  auto field = [&](const char* key) -> const json& { return json_member(entry, key); };
  if (field("layer").is_string()) doc->layer = field("layer").get<std::string>();
  std::string text = path + " " + path + " " + join_json_strings(field("symbols")) + " " +
                     (field("doc").is_string() ? field("doc").get<std::string>() : std::string()) + " " +
                     join_json_strings(field("keywords"));
  doc->text = core::unicode_lower(text);
  doc->entry = entry;
  count_tokens(doc->text, *doc);
  return doc;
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

std::shared_ptr<const PreparedView> prepare_query_view(const json& files, std::string indexed_at,
                                                      const PreparedView* previous) {
  auto view = std::make_shared<PreparedView>();
  view->indexed_at = std::move(indexed_at);
  if (!files.is_object()) return view;
  view->docs.reserve(files.size());
  // Both walk paths in ascending byte order: a previous doc is taken over when its path and
  // entry are the same as stored, and only the other entries are tokenised.
  const std::size_t previous_count = previous ? previous->docs.size() : 0;
  std::vector<bool> kept(previous_count);
  std::vector<const PreparedDoc*> added;
  std::size_t i = 0;
  for (const auto& [path, entry] : files.items()) {
    while (i < previous_count && previous->docs[i]->path < path) ++i;
    if (i < previous_count && previous->docs[i]->path == path && same_json(previous->docs[i]->entry, entry)) {
      kept[i] = true;
      view->docs.push_back(previous->docs[i++]);
      continue;
    }
    view->docs.push_back(prepare_doc(path, entry));
    added.push_back(view->docs.back().get());
  }
  const std::size_t reused = view->docs.size() - added.size();
  if (previous && reused * 2 >= previous_count && reused > 0) {
    // Most docs stayed: the previous counts less the docs that went plus the new ones. A token
    // no doc has any more leaves the map, as it is absent from a view counted afresh.
    view->doc_freq = previous->doc_freq;
    for (std::size_t k = 0; k < previous_count; ++k)
      if (!kept[k])
        for (const auto& [token, n] : previous->docs[k]->term_freq)
          if (auto it = view->doc_freq.find(token); it != view->doc_freq.end() && --it->second == 0)
            view->doc_freq.erase(it);
    for (const PreparedDoc* doc : added)
      for (const auto& [token, n] : doc->term_freq) ++view->doc_freq[token];
  } else {
    for (const auto& doc : view->docs)
      for (const auto& [token, n] : doc->term_freq) ++view->doc_freq[token];
  }
  std::uint64_t total_tokens = 0;
  for (const auto& doc : view->docs) total_tokens += doc->token_count;
  if (!view->docs.empty())
    view->avg_doc_len = std::max(1.0, static_cast<double>(total_tokens) / static_cast<double>(view->docs.size()));
  return view;
}

namespace {

// One reading of the index for query_index: `reply(view, total_index, source)` makes the answer
// from the view the query runs on, or nothing to have it read again.
template <class Reply>
std::expected<std::optional<json>, std::string> answer_from_index(const std::string& root, const std::string& layer,
                                                                  const Reply& reply) {
  if (auto src = resolve_query_source(root, layer))
    if (auto view = cache_lookup(source_key(root, layer, *src))) return reply(*view, view->docs.size(), src->kind);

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
std::uint64_t docs_tokenised() { return g_docs_tokenised.load(std::memory_order_relaxed); }
void reset_query_view_cache() {
  auto& c = view_cache();
  std::lock_guard lk(c.mu);
  c.views.clear();
}
}  // namespace testing

}  // namespace qyx::index
