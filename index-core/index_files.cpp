// Paths, shard names and the atomic write of the code index's files (see index_files.hpp).
#include "index-core/index_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/json_write.hpp"
#include "common/core/os_error.hpp"
#include "common/core/parallel.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/git_exclude.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/fault_points.hpp"
#include "index-core/json_member.hpp"
#include "index-core/query_engine.hpp"

namespace qyx::index {

using nlohmann::json;

fs::path qyx_dir(const fs::path& root) { return root / ".qyx"; }
fs::path aoci_json_path(const fs::path& root) { return qyx_dir(root) / "aoci.json"; }
fs::path chunks_json_path(const fs::path& root) { return qyx_dir(root) / "chunks.json"; }
fs::path query_cache_path(const fs::path& root) { return qyx_dir(root) / "aoci.query.json"; }
fs::path index_lock_path(const fs::path& root) { return qyx_dir(root) / "index.lock"; }
fs::path index_shards_manifest_path(const fs::path& root) {
  return qyx_dir(root) / kLayerShardsDir / "manifest.json";
}
fs::path chunk_shards_manifest_path(const fs::path& root) {
  return qyx_dir(root) / kChunkShardsDir / "manifest.json";
}

std::string shard_layer_of(const json& entry) {
  if (entry.is_object())
    if (auto it = entry.find("layer"); it != entry.end() && it->is_string()) return it->get<std::string>();
  return "(root)";
}

std::string shard_file_stem(std::string_view layer) {
  if (layer.empty()) return "all-" + core::fnv1a64_hex(layer).substr(0, 8);
  std::string stem;
  stem.reserve(layer.size());
  for (std::size_t i = 0; i < layer.size();) {
    const std::size_t from = i;
    const auto cp = core::decode_utf8(layer, i);
    if (cp && (*cp == U'_' || core::is_alphanumeric(*cp)))
      stem.append(layer.substr(from, i - from));
    else
      stem += '-';  // an ill-formed byte run counts as one character
  }
  if (stem == layer) return stem;
  return stem + "-" + core::fnv1a64_hex(layer).substr(0, 8);
}

namespace {

// One level below an existing folder: made when missing, refused when it is a link.
std::expected<void, std::string> ensure_real_folder(const fs::path& dir, std::string_view label) {
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(core::os_error_text(err));
  if (S_ISLNK(st.st_mode)) return std::unexpected("AOCI: " + std::string(label) + " не является папкой");
  // Said plainly: "File exists" on every index call tells no one which file is in the way.
  if (!S_ISDIR(st.st_mode))
    return std::unexpected("AOCI: " + dir.string() + " — файл, а не папка, и индекс не может храниться в нём; " +
                           "удалите или переименуйте этот файл, и индекс создаст папку " + std::string(label) +
                           " заново");
  return {};
}

}  // namespace

std::expected<fs::path, std::string> ensure_index_dir(const fs::path& root, std::string_view sub) {
  std::error_code ec;
  if (!root.empty() && !fs::is_directory(root, ec)) {
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(core::os_error_text(ec));
  }
  const fs::path dot = qyx_dir(root);
  if (auto r = ensure_real_folder(dot, ".qyx"); !r) return std::unexpected(r.error());
  platform::exclude_qyx_from_git(root);
  if (sub.empty()) return dot;
  const fs::path dir = dot / sub;
  if (auto r = ensure_real_folder(dir, sub); !r) return std::unexpected(r.error());
  return dir;
}

namespace {

// Every shard and manifest write passes these two points (the crash tests stop writes there).
void rename_pre() { check_fault_point("index.rename.pre"); }
void rename_post() { check_fault_point("index.rename.post"); }
constexpr core::AtomicWriteHooks kFaultHooks{.before_rename = rename_pre, .after_rename = rename_post};

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  return core::write_atomic(path, bytes, 0644, kFaultHooks);
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces) {
  return core::write_atomic(path, pieces, 0644, kFaultHooks);
}

namespace {

struct WrittenStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  ino_t ino = 0;
  dev_t dev = 0;
  bool operator==(const WrittenStamp&) const = default;
};

std::optional<WrittenStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return WrittenStamp{stat_mtime_ns(st), static_cast<std::int64_t>(st.st_size), st.st_ino, st.st_dev};
}

// Path -> the stamp and hash of the bytes this process last wrote there. Never destroyed, like
// the file cache, and emptied past a bound (a project has some hundreds of shards).
struct WrittenHashes {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<WrittenStamp, std::string>> files;
};
WrittenHashes& written_hashes() {
  static auto* w = new WrittenHashes;
  return *w;
}

void remember_written_hash(const fs::path& path, std::uint64_t size, const std::string& hash) {
  if (auto st = stamp_of(path); st && static_cast<std::uint64_t>(st->size) == size) {
    auto& w = written_hashes();
    std::lock_guard lock(w.mu);
    if (w.files.size() >= 8192) w.files.clear();
    w.files[path.string()] = {*st, hash};
  }
}

void forget_written_hash(const fs::path& path) {
  auto& w = written_hashes();
  std::lock_guard lock(w.mu);
  w.files.erase(path.string());
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   const std::string& hash) {
  forget_written_hash(path);
  if (auto r = core::write_atomic(path, bytes, 0644, kFaultHooks); !r) return r;
  remember_written_hash(path, bytes.size(), hash);
  return {};
}

ShardBatch::ShardBatch(const fs::path& dir) : dir_(dir), batch_(dir, 0644, kFaultHooks) {}

std::expected<void, std::string> ShardBatch::add(const std::string& name, std::string_view bytes, std::string hash) {
  forget_written_hash(dir_ / name);
  if (auto r = batch_.add(name, bytes); !r) return r;
  added_.emplace_back(name, std::pair{std::move(hash), static_cast<std::uint64_t>(bytes.size())});
  return {};
}

std::expected<void, std::string> ShardBatch::commit() {
  auto r = batch_.commit();
  // Only what is on disk now is remembered; a failed rename left later shards as they were.
  for (const auto& [name, hs] : added_) {
    const fs::path path = dir_ / name;
    if (r) remember_written_hash(path, hs.second, hs.first);
  }
  added_.clear();
  return r;
}

LayerGroups group_by_layer(const json& files,
                           const std::function<std::string(const std::string&, const json&)>& layer_of) {
  LayerGroups out;
  if (!files.is_object()) return out;
  std::vector<json::const_iterator> members;
  members.reserve(files.size());
  for (auto it = files.cbegin(); it != files.cend(); ++it) members.push_back(it);
  // Reading each member's layer costs a walk into its entry: a few at once.
  std::vector<std::string> names(members.size());
  core::parallel_for(members.size(), index_workers(),
                     [&](std::size_t i) { names[i] = layer_of(members[i].key(), members[i].value()); });
  out.members.reserve(members.size());
  std::pair<const std::string, std::vector<json::const_iterator>>* layer = nullptr;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Neighbours in path order mostly share their layer: the map is searched at each change only.
    if (!layer || layer->first != names[i]) layer = &*out.layers.try_emplace(std::move(names[i])).first;
    layer->second.push_back(members[i]);
    out.members.emplace_back(members[i], &layer->first);
  }
  return out;
}

json file_layers_json(const LayerGroups& groups) {
  json out = json::object();
  auto& map = out.get_ref<json::object_t&>();
  // In the map's (ascending) order: each goes in at the end.
  for (const auto& [it, layer] : groups.members) map.emplace_hint(map.end(), it.key(), *layer);
  return out;
}

namespace {

// Calls `each` with every member of `files` whose path lies in `layer` by its first part
// (layer_of_path): for "(root)" the paths without a '/', else the run of paths below "<layer>/",
// found without walking the rest of the map.
void for_paths_of_layer(const json& files, const std::string& layer, const std::function<void(json::const_iterator)>& each) {
  const auto& map = files.get_ref<const json::object_t&>();
  if (layer == "(root)") {
    for (auto it = files.cbegin(); it != files.cend(); ++it)
      if (it.key().find_first_of("/\\") == std::string::npos) each(it);
    return;
  }
  const std::string from = layer + "/", to = layer + "0";  // '0' follows '/'
  for (auto m = map.lower_bound(from); m != map.end() && m->first < to; ++m) each(files.find(m->first));
}

}  // namespace

LayerGroups group_layers(const json& files, const std::set<std::string, std::less<>>& only,
                         const std::function<std::string_view(const std::string&, const json&)>& layer_of) {
  LayerGroups out;
  if (!files.is_object() || only.empty()) return out;
  for (const auto& name : only) {
    std::vector<json::const_iterator> members;
    for_paths_of_layer(files, name, [&](json::const_iterator it) {
      if (layer_of(it.key(), it.value()) == name) members.push_back(it);
    });
    if (members.empty()) continue;
    auto& layer = *out.layers.try_emplace(name, std::move(members)).first;
    for (const auto& it : layer.second) out.members.emplace_back(it, &layer.first);
  }
  return out;
}

std::uint64_t count_layer_by_path(const json& files, const std::string& layer,
                                  const std::function<std::string_view(const std::string&, const json&)>& layer_of) {
  std::uint64_t n = 0;
  if (files.is_object())
    for_paths_of_layer(files, layer, [&](json::const_iterator it) { n += layer_of(it.key(), it.value()) == layer; });
  return n;
}

json full_index_at_of(const json& manifest) {
  if (const json& at = json_member(manifest, "full_index_at"); at.is_string()) return at;
  return json_member(manifest, "indexed_at");
}

json shard_indexed_at_of(const json& manifest, const json& record) {
  if (const json& at = json_member(record, "indexed_at"); at.is_string()) return at;
  return json_member(manifest, "indexed_at");
}

json merged_layer_records(const json& old_manifest, json rewritten, const std::set<std::string, std::less<>>& touched,
                          std::set<std::string>& names) {
  json out = json::object();
  if (const json& old_layers = json_member(old_manifest, "layers"); old_layers.is_object())
    for (auto it = old_layers.begin(); it != old_layers.end(); ++it)
      if (!touched.contains(it.key())) {
        json& record = out[it.key()] = *it;
        // A record of the form before is of its manifest's pass: the id goes with it.
        if (record.is_object() && !json_member(record, "indexed_at").is_string())
          record["indexed_at"] = shard_indexed_at_of(old_manifest, record);
      }
  for (auto it = rewritten.begin(); it != rewritten.end(); ++it) out[it.key()] = std::move(*it);
  add_shard_names(out, names);
  return out;
}

void add_shard_names(const json& layers, std::set<std::string>& names) {
  for (const auto& record : layers) {
    for (const json* part : shard_parts(record))
      if (const json& shard = json_member(*part, "shard"); shard.is_string()) names.insert(shard.get<std::string>());
    if (const json& symbols = json_member(record, "symbol_file"); symbols.is_string()) names.insert(symbols.get<std::string>());
    if (const json& links = json_member(record, "link_file"); links.is_string()) names.insert(links.get<std::string>());
    if (const json& edges = json_member(record, "edge_file"); edges.is_string()) names.insert(edges.get<std::string>());
    if (const json& tokens = json_member(record, "token_file"); tokens.is_string()) names.insert(tokens.get<std::string>());
  }
}

std::vector<AssembledShard> shards_to_assemble(const std::map<std::string, std::vector<json::const_iterator>>& layers,
                                               EntryTexts* texts, EntryTexts::Form form,
                                               const std::function<std::uint64_t(const json&)>& count_of) {
  std::vector<AssembledShard> shards;
  shards.reserve(layers.size());
  for (const auto& [layer, members] : layers) {
    AssembledShard& m = shards.emplace_back(AssembledShard{&layer, &members});
    if (texts) m.texts.reserve(members.size());
    if (texts)
      for (const auto& it : members) m.texts.push_back(texts->text(form, it.key(), it.value()));
  }
  core::parallel_for(shards.size(), index_workers(), [&](std::size_t i) {
    for (const auto& it : *shards[i].members) shards[i].count += count_of(it.value());
  });
  return shards;
}

void assemble_shards(std::vector<AssembledShard>& shards) {
  // A few workers: the hundreds of shards of a large project take a noticeable time one by one,
  // and the machine has other work.
  core::parallel_for(shards.size(), index_workers(), [&](std::size_t i) {
    AssembledShard& s = shards[i];
    s.body.clear();
    s.ends.clear();
    s.ends.reserve(s.members->size());
    std::size_t k = 0;
    for (const auto& it : *s.members) {
      if (k > 0) s.body += ',';
      core::append_json_string(s.body, it.key());
      s.body += ':';
      if (!s.texts.empty()) {
        s.body += s.texts[k];
      } else {
        core::JsonWriter w(s.body);
        w.value(it.value());
      }
      s.ends.push_back(s.body.size());
      ++k;
    }
  });
}

std::vector<const json*> shard_parts(const json& record) {
  std::vector<const json*> out;
  if (const json& parts = json_member(record, "parts"); parts.is_array()) {
    for (const auto& p : parts)
      if (p.is_object()) out.push_back(&p);
    return out;
  }
  out.push_back(&record);
  return out;
}

bool part_range_holds(const json& part, std::string_view path) {
  const json& first = json_member(part, "first");
  const json& last = json_member(part, "last");
  if (!first.is_string() || !last.is_string()) return !json_member(part, "part").is_number_unsigned();
  return first.get_ref<const std::string&>() <= path && path <= last.get_ref<const std::string&>();
}

bool sort_layer_parts(const json& manifest, std::map<std::string, KeptOfLayer, std::less<>>& kept,
                      const std::function<bool(const std::string&, const json&, const json&)>& newer) {
  const json& layers = json_member(manifest, "layers");
  const json full_at = full_index_at_of(manifest);
  for (auto it = layers.begin(); it != layers.end(); ++it) {
    KeptOfLayer& keep = kept[it.key()];
    for (const json* part : shard_parts(*it)) {
      const json at = shard_indexed_at_of(manifest, *part);
      if (at == full_at) {
        keep.older_parts.push_back(part);
        continue;
      }
      keep.all = false;
      if (!newer(it.key(), *part, at)) return false;
    }
  }
  return true;
}

const json* shard_part_holding(const json& record, std::string_view path) {
  for (const json* part : shard_parts(record))
    if (part_range_holds(*part, path)) return part;
  return nullptr;
}

namespace {

// One file of a layer as write_shard_files cuts it: members [begin, end) of its shard, its
// number (none for a layer of one file) and the old record whose members it may still hold.
struct PartCut {
  std::size_t begin = 0, end = 0;
  std::optional<std::uint64_t> number;
  const json* old = nullptr;
  std::string bytes, hash;
  bool as_old = false;  // the bytes the old record's pass would write now hash as its file did
};

std::size_t start_of(const AssembledShard& s, std::size_t i) { return i == 0 ? 0 : s.ends[i - 1] + 1; }
std::size_t bytes_of(const AssembledShard& s, std::size_t begin, std::size_t end) {
  return begin == end ? 0 : s.ends[end - 1] - start_of(s, begin);
}

// Members [begin, end) in pieces that close once they hold kShardPartBytes; a last piece of
// less than half of that joins the one before it.
void cut_afresh(const AssembledShard& s, std::size_t begin, std::size_t end, std::vector<PartCut>& out) {
  const std::size_t first = out.size();
  std::size_t from = begin;
  for (std::size_t i = begin; i < end; ++i)
    if (bytes_of(s, from, i + 1) >= kShardPartBytes) {
      out.push_back(PartCut{from, i + 1});
      from = i + 1;
    }
  if (from == end) return;
  if (out.size() > first && bytes_of(s, from, end) < kShardPartBytes / 2)
    out.back().end = end;
  else
    out.push_back(PartCut{from, end});
}

// The old record's parts when it has at least two, each with a first path and a number.
std::vector<const json*> cut_points_of(const json* old) {
  if (!old || !json_member(*old, "parts").is_array()) return {};
  std::vector<const json*> parts = shard_parts(*old);
  for (const json* p : parts)
    if (!json_member(*p, "first").is_string() || !json_member(*p, "part").is_number_unsigned()) return {};
  return parts.size() >= 2 ? parts : std::vector<const json*>{};
}

std::vector<PartCut> cut_layer(const AssembledShard& s, const json* old) {
  const std::size_t n = s.members->size();
  std::vector<PartCut> out;
  const std::vector<const json*> points = cut_points_of(old);
  if (points.empty()) {
    cut_afresh(s, 0, n, out);
    for (std::size_t k = 0; k < out.size(); ++k) out[k].number = k;
  } else {
    // Each member goes to the last old part whose first path is not after its own (one before
    // them all to the first): an edit moves no cut point.
    std::uint64_t next_number = 0;
    std::vector<PartCut> kept;
    std::size_t i = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
      const std::size_t from = i;
      if (k + 1 == points.size())
        i = n;
      else
        for (const std::string& next = json_member(*points[k + 1], "first").get_ref<const std::string&>();
             i < n && (*s.members)[i].key() < next;)
          ++i;
      const std::uint64_t number = json_member(*points[k], "part").get<std::uint64_t>();
      next_number = std::max(next_number, number + 1);
      if (i > from) kept.push_back(PartCut{from, i, number, points[k]});
    }
    // A part left with little joins the next one (the last one the one before it).
    for (std::size_t k = 0; k < kept.size() && kept.size() > 1;) {
      if (bytes_of(s, kept[k].begin, kept[k].end) >= kShardPartBytes / 4) {
        ++k;
        continue;
      }
      PartCut& into = kept[k + 1 < kept.size() ? k + 1 : k - 1];
      into.begin = std::min(into.begin, kept[k].begin);
      into.end = std::max(into.end, kept[k].end);
      into.old = nullptr;
      kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
    }
    // One grown past twice the bound is cut again; its first piece keeps the number.
    for (PartCut& c : kept) {
      if (bytes_of(s, c.begin, c.end) <= 2 * kShardPartBytes) {
        out.push_back(c);
        continue;
      }
      const std::size_t first = out.size();
      cut_afresh(s, c.begin, c.end, out);
      // One that cannot be cut (a member alone is that large) stays as it was.
      if (out.size() == first + 1) out.back() = c;
      for (std::size_t k = first; k < out.size(); ++k) out[k].number = k == first ? *c.number : next_number++;
    }
  }
  if (out.size() == 1) out[0].number.reset(), out[0].old = nullptr;
  return out;
}

std::string part_bytes(const AssembledShard& s, const PartCut& c, const std::string& head) {
  const std::size_t from = start_of(s, c.begin), to = c.end == c.begin ? from : s.ends[c.end - 1];
  std::string out;
  out.reserve(head.size() + (to - from) + 3);
  out += head;
  out += '{';
  out.append(s.body, from, to - from);
  out += "}}";
  return out;
}

std::string part_file_name(const std::string& layer, const PartCut& c, const std::string& hash) {
  const std::string stem = shard_file_stem(layer);
  if (!c.number) return stem + ".json";
  return stem + "." + std::to_string(*c.number) + "." + hash.substr(0, 8) + ".json";
}

}  // namespace

std::expected<ShardFolderPass, std::string> write_shard_files(const fs::path& dir, std::vector<AssembledShard>& made,
                                                              const json& indexed_at, const json* old_layers,
                                                              const ShardFolderWrite& how) {
  const std::string at_json = core::json_compact(indexed_at);
  // The cuts, bytes and hashes are made side by side; a part that may hold what its old record's
  // does is first made as that record's pass made it, and left in place when that hashes the same.
  std::vector<std::vector<PartCut>> cuts(made.size());
  core::parallel_for(made.size(), index_workers(), [&](std::size_t i) {
    const AssembledShard& s = made[i];
    const json* old = old_layers ? &json_member(*old_layers, s.layer->c_str()) : nullptr;
    cuts[i] = cut_layer(s, old && old->is_object() ? old : nullptr);
    for (PartCut& c : cuts[i]) {
      if (c.old && json_member(*c.old, "indexed_at").is_string() && json_member(*c.old, "hash").is_string()) {
        std::string bytes = part_bytes(s, c, how.head(core::json_compact((*c.old)["indexed_at"]), *s.layer, c.number));
        c.as_old = core::fnv1a64_hex(bytes) == (*c.old)["hash"].get_ref<const std::string&>();
      }
      if (!c.as_old) {
        c.bytes = part_bytes(s, c, how.head(at_json, *s.layer, c.number));
        c.hash = core::fnv1a64_hex(c.bytes);
      }
    }
  });

  ShardFolderPass pass;
  ShardBatch batch(dir);
  for (std::size_t i = 0; i < made.size(); ++i) {
    AssembledShard& s = made[i];
    if (cuts[i].empty()) continue;
    json parts = json::array();
    std::uint64_t total = 0;
    bool wrote = false;
    for (PartCut& c : cuts[i]) {
      auto t0 = std::chrono::steady_clock::now();
      if (c.as_old) {
        const json& name = json_member(*c.old, "shard");
        const bool whole = name.is_string() && is_plain_shard_name(name.get_ref<const std::string&>()) &&
                           file_hash_of(dir / name.get_ref<const std::string&>()) == (*c.old)["hash"];
        pass.read_ns += ns_since(t0);
        if (whole) {
          ++pass.reused;
          total += json_member(*c.old, "bytes").is_number_unsigned() ? (*c.old)["bytes"].get<std::uint64_t>() : 0;
          parts.push_back(*c.old);
          continue;
        }
        // Its file is not what the record says: written again, of this pass.
        c.bytes = part_bytes(s, c, how.head(at_json, *s.layer, c.number));
        c.hash = core::fnv1a64_hex(c.bytes);
        t0 = std::chrono::steady_clock::now();
      }
      const std::string name = part_file_name(*s.layer, c, c.hash);
      const fs::path path = dir / name;
      const bool same = file_hash_of(path) == c.hash;
      pass.read_ns += ns_since(t0);
      if (same) {
        ++pass.reused;
      } else {
        if (how.fault_points) check_fault_point("index.shard.write.pre");
        t0 = std::chrono::steady_clock::now();
        if (auto w = batch.add(name, c.bytes, c.hash); !w)
          return std::unexpected(std::string(how.error_label) + " " + path.string() + ": " + w.error());
        pass.write_ns += ns_since(t0);
        pass.bytes_written += c.bytes.size();
        ++pass.written;
      }
      wrote = true;
      const std::uint64_t size = c.bytes.size();
      total += size;
      std::string().swap(c.bytes);  // on disk or in a temporary now
      json record{{"bytes", size}, {"hash", std::move(c.hash)}, {"indexed_at", indexed_at}, {"shard", name}};
      if (c.number) {
        record["first"] = (*s.members)[c.begin].key();
        record["last"] = (*s.members)[c.end - 1].key();
        record["part"] = *c.number;
      }
      parts.push_back(std::move(record));
    }
    json record;
    if (cuts[i].size() == 1 && !cuts[i][0].number) {
      record = std::move(parts[0]);
    } else {
      const json* old = old_layers ? &json_member(*old_layers, s.layer->c_str()) : nullptr;
      record = json{{"bytes", total},
                    {"indexed_at", wrote || !old ? indexed_at : shard_indexed_at_of(json(), *old)},
                    {"parts", std::move(parts)}};
    }
    record[std::string(how.count_key)] = s.count;
    record["files"] = s.members->size();
    pass.records[*s.layer] = std::move(record);
    std::string().swap(s.body);
  }
  // Every changed file is synced by one call and renamed before the manifest names it.
  const auto t0 = std::chrono::steady_clock::now();
  if (auto w = batch.commit(); !w)
    return std::unexpected(std::string(how.error_label) + " " + batch.failed().string() + ": " + w.error());
  if (how.fault_points)
    for (std::uint64_t i = 0; i < pass.written; ++i) check_fault_point("index.shard.write.post");
  pass.write_ns += ns_since(t0);
  return pass;
}

std::size_t index_workers() {
  return static_cast<std::size_t>(
      core::env_number("QYX_INDEX_WORKERS", static_cast<std::int64_t>(core::few_workers()), 1, 16));
}

std::int64_t stat_mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::uint64_t ns_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

std::optional<std::string> file_hash_of(const fs::path& path) {
  auto& w = written_hashes();
  std::optional<std::pair<WrittenStamp, std::string>> known;
  {
    std::lock_guard lock(w.mu);
    if (auto it = w.files.find(path.string()); it != w.files.end()) known = it->second;
  }
  if (known)
    if (auto st = stamp_of(path); st && *st == known->first) return known->second;
  auto bytes = platform::read_qyx_file(path);
  if (!bytes) return std::nullopt;
  return core::fnv1a64_hex(*bytes);
}

}  // namespace qyx::index
