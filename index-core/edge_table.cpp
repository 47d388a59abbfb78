// The compact edge table (see edge_table.hpp).
#include "index-core/edge_table.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "common/core/file_stamp.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_write.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/json_member.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/single_flight.hpp"
#include "index-core/table_fields.hpp"
#include "index-core/symbol_lookup.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// The reader demands exactly these bytes and starts behind them. A change of the line format needs
// a new head, or files in the old form would be read by the new rules.
constexpr std::string_view kHead = "qyx-edges 1\n";
constexpr std::size_t kTablesKept = 8;

void put_path(std::string& out, char tag, std::string_view path) {
  out += tag;
  append_table_field(out, path);
  out += '\n';
}

// A member that is no array counts as 0.
std::uint64_t size_of(const json& entry, const char* key) {
  const json& a = json_member(entry, key);
  return a.is_array() ? a.size() : 0;
}

bool read_number(std::string_view text, std::uint64_t& out) {
  // from_chars stops at the first character that is no digit, so the length of the number written
  // back is compared with the text: "12x" reads as 12, 2 digits against 3, and is refused, as is
  // "007". A number too large for 64 bits fails in from_chars.
  return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc() &&
         std::to_string(out).size() == text.size();
}

}  // namespace

bool is_edge_file_name(std::string_view name) { return name.ends_with(".dep"); }

// Writes one L line, then for each member an F line followed by its D lines and its R lines, the
// order read_edge_file insists on. The iterators must still point into a living document.
std::string edge_file_text(std::string_view layer, const std::vector<json::const_iterator>& members) {
  std::string out(kHead);
  put_path(out, 'L', layer);
  for (const auto& it : members) {
    const json& entry = *it;
    std::string line;
    put_path(line, 'F', it.key());
    // Takes off the line end that put_path wrote, because more fields follow the path.
    line.pop_back();
    line += '\t';
    if (entry.is_object())
      if (auto l = entry.find("layer"); l != entry.end()) line += core::json_compact(*l);
    for (const char* key : {"symbols_detail", "imports", "deps", "dependents"}) {
      line += '\t';
      line += std::to_string(size_of(entry, key));
    }
    out += line;
    out += '\n';
    for (auto [key, tag] : {std::pair{"deps", 'D'}, std::pair{"dependents", 'R'}}) {
      const json& list = json_member(entry, key);
      if (!list.is_array()) continue;
      // An element that is no string gets no line, though the size in the F line counts it; the
      // reader does not compare the two.
      for (const auto& v : list)
        if (v.is_string()) put_path(out, tag, v.get_ref<const std::string&>());
    }
  }
  return out;
}

std::expected<void, std::string> write_edge_files(const fs::path& dir,
                                                  const std::map<std::string, std::vector<json::const_iterator>>& layers,
                                                  json& records, std::set<std::string>& names) {
  ShardBatch batch(dir);
  bool any = false;
  for (const auto& [layer, members] : layers) {
    auto record = records.find(layer);
    if (record == records.end() || !record->is_object()) continue;
    std::string text = edge_file_text(layer, members);
    // The file's name carries the first 8 digits of its content hash, so changed contents go to a
    // new name instead of over the file an earlier manifest points to.
    std::string hash = core::fnv1a64_hex(text);
    std::string name = shard_file_stem(layer) + "." + hash.substr(0, 8) + ".dep";
    // Unchanged contents are not written again, but their name and hash still go into the record
    // below.
    if (file_hash_of(dir / name) != hash) {
      if (auto r = batch.add(name, text, hash); !r) return std::unexpected("edges " + (dir / name).string() + ": " + r.error());
      any = true;
    }
    (*record)[kEdgeFileKey] = name;
    (*record)[kEdgeHashKey] = std::move(hash);
    // Moved from last, since the record needed its copy first. The set also holds the files that
    // were already in place.
    names.insert(std::move(name));
  }
  // One commit for all layers. When it fails, `records` and `names` are already changed, so they
  // do not describe what is on disk.
  if (any)
    if (auto r = batch.commit(); !r) return std::unexpected("edges " + batch.failed().string() + ": " + r.error());
  return {};
}

std::optional<EdgeFileRows> read_edge_file(const fs::path& file, std::string_view hash) {
  auto text = platform::read_qyx_file(file);
  // The hash covers the whole file and is checked before any line is read, so a torn or altered
  // file gives nothing.
  if (!text || core::fnv1a64_hex(*text) != hash || !text->starts_with(kHead)) return std::nullopt;
  EdgeFileRows rows;
  // Rows hold views into this text. On the heap it keeps its address when the rows are moved,
  // whereas a short string moved directly would take its characters along and leave the views
  // dangling.
  rows.text = std::make_unique<const std::string>(std::move(*text));
  const std::string_view all = *rows.text;
  std::size_t pos = kHead.size();
  bool layer_seen = false;
  while (pos < all.size()) {
    const std::size_t end = all.find('\n', pos);
    // The last line needs its line end too; without it the file is refused.
    if (end == std::string_view::npos) return std::nullopt;
    // An empty line has the line end itself as its tag and is refused below before `line` is used.
    const char tag = all[pos];
    const std::string_view line = all.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    if (!layer_seen) {
      if (tag != 'L') return std::nullopt;
      layer_seen = true;
      continue;
    }
    const auto links = static_cast<std::uint32_t>(rows.links.size());
    if (tag == 'F') {
      // path \t layer \t four sizes; the path's own tabs are escaped, the layer's JSON has none.
      std::string_view fields[6];
      if (!split_table_fields(line, fields)) return std::nullopt;
      EdgeFileRows::File f;
      f.path = table_field_text(fields[0], rows.unescaped);
      f.layer = fields[1];
      if (!read_number(fields[2], f.detail) || !read_number(fields[3], f.imports) || !read_number(fields[4], f.deps) ||
          !read_number(fields[5], f.dependents))
        return std::nullopt;
      // Both ranges start empty at the current end of the links, and the D and R lines extend
      // them. For a file that starts at 10 with two deps and one dependent they become 10 to 12
      // and 12 to 13, ends excluded.
      f.deps_first = f.deps_end = f.dependents_first = f.dependents_end = links;
      rows.files.push_back(f);
      continue;
    }
    if ((tag != 'D' && tag != 'R') || rows.files.empty()) return std::nullopt;
    EdgeFileRows::File& f = rows.files.back();
    // Deps come before dependents.
    if (tag == 'D') {
      // Each range is one unbroken stretch of links, so a dep after a dependent cannot be stored.
      if (f.dependents_end != f.dependents_first) return std::nullopt;
      f.deps_end = f.dependents_first = f.dependents_end = links + 1;
    } else {
      f.dependents_end = links + 1;
    }
    rows.links.push_back(table_field_text(line, rows.unescaped));
  }
  if (!layer_seen) return std::nullopt;
  return rows;
}

const EdgeFileRows::File* ProjectEdges::find(std::string_view path) const {
  // The binary search relies on `files` being sorted by path, which read_project_edges sees to.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EdgeFileRows::File* f, std::string_view p) { return f->path < p; });
  return it != files.end() && (*it)->path == path ? *it : nullptr;
}

namespace {

// The rows of `f` live in one layer's file, whose links they index.
const EdgeFileRows& rows_of(const ProjectEdges& edges, const EdgeFileRows::File& f) {
  // The address of `f` tells its layer, so it must be a row of this very table: a copy finds no
  // links.
  for (const auto& rows : edges.layers)
    if (!rows.files.empty() && &f >= rows.files.data() && &f < rows.files.data() + rows.files.size()) return rows;
  static const EdgeFileRows none;
  return none;
}

std::vector<std::string_view> links_of(const ProjectEdges& edges, const EdgeFileRows::File& f, std::uint32_t first,
                                       std::uint32_t end) {
  const EdgeFileRows& rows = rows_of(edges, f);
  if (end > rows.links.size() || first > end) return {};
  return {rows.links.begin() + first, rows.links.begin() + end};
}

// `mu` guards `entries` and is not held while files are read, so a reader whose table is cached
// does not wait for another's disk work.
struct EdgesCache {
  struct Entry {
    std::string root;
    core::FileStamp manifest, aoci;
    std::shared_ptr<const ProjectEdges> edges;
  };
  std::mutex mu;
  std::vector<Entry> entries;
  SingleFlight<std::shared_ptr<const ProjectEdges>> reads{};
};
EdgesCache& edges_cache() {
  static auto* cache = new EdgesCache;  // never destroyed: readers may run while the process ends
  return *cache;
}

}  // namespace

std::vector<std::string_view> ProjectEdges::deps(const EdgeFileRows::File& f) const {
  return links_of(*this, f, f.deps_first, f.deps_end);
}
std::vector<std::string_view> ProjectEdges::dependents(const EdgeFileRows::File& f) const {
  return links_of(*this, f, f.dependents_first, f.dependents_end);
}

namespace {

// The table of the edge files the manifest names (see project_edges); null when they do not hold
// the index.
std::shared_ptr<const ProjectEdges> read_project_edges(const fs::path& root) {
  const auto manifest = shards_hold_document(root, IndexDocument::full_index);
  if (!manifest) return nullptr;
  const json& layers = json_member(*manifest, "layers");
  const fs::path dir = qyx_dir(root) / kLayerShardsDir;
  auto edges = std::make_shared<ProjectEdges>();
  edges->layers.reserve(layers.size());
  std::size_t count = 0;
  for (const auto& record : layers) {
    const json& name = json_member(record, kEdgeFileKey);
    const json& hash = json_member(record, kEdgeHashKey);
    if (!name.is_string() || !hash.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>())) return nullptr;
    auto rows = read_edge_file(dir / name.get_ref<const std::string&>(), hash.get_ref<const std::string&>());
    // One layer that cannot be read gives up the whole table, because a partial one would show its
    // files as missing.
    if (!rows) return nullptr;
    count += rows->files.size();
    edges->layers.push_back(std::move(*rows));
  }
  edges->files.reserve(count);
  // Pointers to rows are taken only after all layers are in place, so no later growth of these
  // vectors can move the rows.
  for (const auto& rows : edges->layers)
    for (const auto& f : rows.files) edges->files.push_back(&f);
  std::sort(edges->files.begin(), edges->files.end(),
            [](const EdgeFileRows::File* a, const EdgeFileRows::File* b) { return a->path < b->path; });
  // A path in two layers' files is no index the documents hold: they decide.
  if (std::adjacent_find(edges->files.begin(), edges->files.end(), [](const auto* a, const auto* b) {
        return a->path == b->path;
      }) != edges->files.end())
    return nullptr;
  return edges;
}

}  // namespace

std::shared_ptr<const ProjectEdges> project_edges(const fs::path& root) {
  if (testing::documents_only()) return nullptr;
  // Stamps are taken before the files are read. If a file changes in the meantime, the table is
  // stored under the old stamp and the next call reads again.
  const auto manifest_stamp = core::file_stamp(index_shards_manifest_path(root));
  const auto aoci_stamp = core::file_stamp(aoci_json_path(root));
  if (!manifest_stamp || !aoci_stamp) return nullptr;
  const std::string key = root.string();
  EdgesCache& cache = edges_cache();
  {
    std::lock_guard lk(cache.mu);
    for (const auto& e : cache.entries)
      if (e.root == key && e.manifest == *manifest_stamp && e.aoci == *aoci_stamp) return e.edges;
  }
  // Readers that miss the same files at once: one reads them, the others wait for its table.
  const std::string read_key = key + "|" + std::to_string(manifest_stamp->mtime_ns) + "|" +
                               std::to_string(manifest_stamp->inode) + "|" + std::to_string(aoci_stamp->mtime_ns);
  auto [edges, read] = cache.reads.run(read_key, [&]() -> std::shared_ptr<const ProjectEdges> {
    auto made = read_project_edges(root);
    // A failure is not cached, so a later call tries again.
    if (!made) return nullptr;
    std::lock_guard lk(cache.mu);
    std::erase_if(cache.entries, [&](const EdgesCache::Entry& e) { return e.root == key; });
    // Drops the table stored longest ago. Callers that still hold it keep it alive through their
    // shared pointer.
    if (cache.entries.size() >= kTablesKept) cache.entries.erase(cache.entries.begin());
    cache.entries.push_back({key, *manifest_stamp, *aoci_stamp, made});
    return made;
  });
  return edges;
}

std::expected<void, std::string> refresh_index_before_read(const fs::path& root) {
  std::string layer;
  if (const JsonValue m = load_shards_manifest(root); m && m->is_object())
    if (const json& layers = json_member(*m, "layers"); layers.is_object() && !layers.empty()) layer = layers.begin().key();
  // The rows are dropped and only an error is passed on. With no usable manifest the layer stays
  // empty.
  if (auto q = query_index(root.string(), "", layer, 1, 0); !q) return std::unexpected(std::move(q.error()));
  return {};
}

}  // namespace qyx::index
