// The full build of the code index (see index_build.hpp).
#include "index-core/index_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/core/env.hpp"
#include "common/core/hash.hpp"
#include "common/core/parallel.hpp"
#include "common/core/time.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/entry_texts.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/index_debris.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_freshness.hpp"
#include "index-core/index_health.hpp"
#include "index-core/index_tally.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/json_member.hpp"
#include "index-core/module_resolve.hpp"
#include "index-core/project_walker.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/symbol_extract.hpp"
#include "index-core/update_index.hpp"

namespace qyx::index {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The whole seconds of an RFC 3339 UTC text ("2025-03-01T08:15:02.1+00:00" -> its second).
std::optional<std::int64_t> rfc3339_seconds(const json& text) {
  if (!text.is_string()) return std::nullopt;
  std::tm tm{};
  int consumed = 0;
  const std::string& s = text.get_ref<const std::string&>();
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm));
}

const json& files_of(const JsonValue& doc) {
  static const json kEmpty = json::object();
  if (!doc || !doc->is_object()) return kEmpty;
  auto f = doc->find("files");
  return f != doc->end() && f->is_object() ? *f : kEmpty;
}

bool unsigned_equals(const json& entry, const char* key, std::uint64_t value) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == value;
}

std::uint64_t layer_count(const json& manifest) {
  auto it = manifest.is_object() ? manifest.find("layers") : manifest.end();
  return manifest.is_object() && it != manifest.end() && it->is_object() ? it->size() : 0;
}

// The previous index as the build reads it. When the file cache hands a document over (no one
// else holds it), kept entries and chunk sets are moved out of it instead of copied.
struct Previous {
  JsonValue doc, chunks_doc;
  bool own_files = false, own_chunks = false;
  std::optional<std::int64_t> indexed_sec;
  const json& files() const { return files_of(doc); }
  const json& chunks() const { return files_of(chunks_doc); }
};

// What one file of the walk gives, in its own slot so that files can be indexed side by side
// and still be merged in path order. `chunks_kept`: the chunk set is the previous one as it was.
struct FileResult {
  enum Kind : std::uint8_t { skipped, reused, extracted };
  Kind kind = skipped;
  bool chunks_kept = false;
  json entry;
  std::optional<json> chunks;
};

// root / rel as a plain text: a path object would split both into parts first, for every file.
std::string path_under(const fs::path& root, const std::string& rel) {
  std::string out = root.native();
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

// The previous value, moved out when the build owns its document (each file's value is taken
// by one worker only), else copied.
json kept_value(const json& value, bool owned) { return owned ? std::move(const_cast<json&>(value)) : value; }

// One file of the walk: its previous entry kept when the file did not change, else extracted.
// Reads only its own values of the previous maps, so calls for different files run at once.
FileResult index_one_file(const fs::path& root, const std::string& rel, const Previous& prev, bool verify) {
  FileResult out;
  const std::string file = path_under(root, rel);
  std::optional<FileRead> read;
  bool read_tried = false;
  auto read_once = [&]() -> const std::optional<FileRead>& {
    if (!read_tried) {
      read = read_listed_file(file.c_str());
      read_tried = true;
    }
    return read;
  };

  // Without an entry to keep the read alone decides (it takes no file over the size limit).
  const json& prev_files = prev.files();
  if (auto found = prev_files.find(rel); found != prev_files.end() && found->is_object()) {
    struct stat st {};
    const bool stat_ok = ::stat(file.c_str(), &st) == 0;
    const std::uint64_t size = stat_ok ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::uint64_t mtime = stat_ok && st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    if (stat_ok && size > kMaxIndexedFileBytes) return out;
    const json& e = *found;
    bool reuse = unsigned_equals(e, "mtime", mtime) && unsigned_equals(e, "size", size) && e.contains("imports") &&
                 e.contains("symbols_detail");
    // A file written in the second the previous index was made may have changed after it was
    // read, with the same size and second: only its bytes can tell.
    if (reuse && (!prev.indexed_sec || static_cast<std::int64_t>(mtime) >= *prev.indexed_sec)) reuse = false;
    if (reuse && verify) {
      auto h = e.find("content_hash");
      reuse = read_once() && h != e.end() && h->is_string() &&
              h->get_ref<const std::string&>() == content_hash_hex(read->text);
    }
    if (reuse) {
      const json& prev_chunks = prev.chunks();
      if (auto c = prev_chunks.find(rel); c != prev_chunks.end() && c->is_object() &&
                                          unsigned_equals(*c, "mtime", mtime) && unsigned_equals(*c, "size", size)) {
        out.chunks = kept_value(*c, prev.own_chunks);
        out.chunks_kept = true;
      } else if (read_once()) {
        out.chunks = build_file_chunks(rel, read->text, mtime, size);
      }
      out.entry = kept_value(e, prev.own_files);
      out.kind = FileResult::reused;
      return out;
    }
  }

  if (!read_once()) return out;
  out.entry = build_file_entry(rel, *read);
  out.entry.erase("namespace");  // the build resolves no namespaces; the client's update does
  out.chunks = build_file_chunks(rel, read->text, read->mtime, read->size);
  out.kind = FileResult::extracted;
  return out;
}

// What a build finds changed against the index as it is: the walked files without their
// previous entry (and chunk record, unless they give no chunks) with the file's size and
// whole-second mtime, and the entries of files the walk no longer lists. Nothing when the
// index cannot be compared: none, a chunk map not complete, or the last file of the previous
// pass (the layer shards' manifest) not of that pass. Reads the bytes only of a file written
// in the second of the previous pass (its stored hash decides; with `verify`, of every file)
// and of a file without an entry (one the walk lists but no pass could index).
std::optional<std::vector<std::string>> changed_inputs(const fs::path& root, const std::vector<std::string>& paths,
                                                       const Previous& prev, bool verify) {
  const json& files = prev.files();
  if (!prev.doc || !prev.indexed_sec || files.empty()) return std::nullopt;
  if (!prev.chunks_doc || !prev.chunks_doc->is_object() || json_member(*prev.chunks_doc, "complete") != true ||
      json_member(*prev.chunks_doc, "indexed_at") != json_member(*prev.doc, "indexed_at"))
    return std::nullopt;
  if (!index_pass_complete(root, *prev.doc)) return std::nullopt;
  const json& chunk_map = prev.chunks();
  std::vector<char> changed(paths.size(), 0);
  core::parallel_for(paths.size(), index_workers(), [&](std::size_t i) {
    const std::string file = path_under(root, paths[i]);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      changed[i] = 1;
      return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    auto found = files.find(paths[i]);
    if (found == files.end() || !found->is_object()) {
      // Not indexed before: still so when over the size limit or not readable as text.
      if (size <= kMaxIndexedFileBytes && read_listed_file(file.c_str())) changed[i] = 1;
      return;
    }
    const json& e = *found;
    auto c = chunk_map.find(paths[i]);
    const bool chunked = c != chunk_map.end();
    if (!unsigned_equals(e, "mtime", mtime) || !unsigned_equals(e, "size", size) || !e.contains("imports") ||
        !e.contains("symbols_detail") ||
        (chunked && (!unsigned_equals(*c, "mtime", mtime) || !unsigned_equals(*c, "size", size)))) {
      changed[i] = 1;
      return;
    }
    // A file without chunks (an empty one) is read to see that it still gives none.
    if (verify || !chunked || static_cast<std::int64_t>(mtime) >= *prev.indexed_sec) {
      auto read = read_listed_file(file.c_str());
      const json& h = json_member(e, "content_hash");
      if (!read || !h.is_string() || h.get_ref<const std::string&>() != content_hash_hex(read->text) ||
          (!chunked && build_file_chunks(paths[i], read->text, read->mtime, read->size)))
        changed[i] = 1;
    }
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (changed[i]) out.push_back(paths[i]);
  // Both in ascending byte order: the entries the walk did not meet are gone.
  std::size_t k = 0;
  for (auto it = files.begin(); it != files.end(); ++it) {
    while (k < paths.size() && paths[k] < it.key()) ++k;
    if (k == paths.size() || paths[k] != it.key()) out.push_back(it.key());
  }
  return out;
}

// Whether the shards laid over aoci.json since the last full pass (see index_overlay.hpp) hold
// more than a quarter of the layer shards' bytes: each reader that makes the current documents
// afresh then does much of a full read over again, so a build writes the whole-index files
// anew even when nothing changed. Updates stay small; this folds their shards in, at most once
// for each quarter of the index they came to rewrite.
bool overlay_outgrown(const fs::path& root) {
  const JsonValue manifest = load_shards_manifest(root);
  const json& layers = json_member(*manifest, "layers");
  if (!layers.is_object() || json_member(*manifest, "indexed_at") == full_index_at_of(*manifest)) return false;
  const json full_at = full_index_at_of(*manifest);
  std::uint64_t newer = 0, total = 0;
  for (const auto& record : layers)
    for (const json* part : shard_parts(record)) {
      const json& bytes = json_member(*part, "bytes");
      const std::uint64_t n = bytes.is_number_unsigned() ? bytes.get<std::uint64_t>() : 0;
      total += n;
      if (shard_indexed_at_of(*manifest, *part) != full_at) newer += n;
    }
  return newer * 4 > total;
}

// Files not in the page cache are read one after another by each worker, each read waiting for
// the disk. The kernel is told of the next ones ahead, so their reads are under way together.
// Only files the build is going to read are named: a reused entry reads nothing. Workers take
// the files in about ascending order; each file is announced once, by whichever worker gets to it.
// A file already in the cache needs no announcing: after a run of such files only every
// kProbeEvery-th one is looked at, until one is found missing.
class ReadAhead {
 public:
  static constexpr std::size_t kWindow = 64, kCachedRun = 256, kProbeEvery = 16;

  ReadAhead(const fs::path& root, const std::vector<std::string>& paths, const json& prev_files)
      : root_(root), paths_(paths), prev_files_(prev_files) {}

  // Before the file at `index` is indexed: the files up to kWindow past it are announced.
  void before(std::size_t index) {
    const std::size_t end = std::min(paths_.size(), index + kWindow);
    for (std::size_t at = next_.load(std::memory_order_relaxed); at < end;) {
      if (!next_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) continue;
      announce(at);
      ++at;
    }
  }

 private:
  void announce(std::size_t at) {
    const std::string& rel = paths_[at];
    if (prev_files_.contains(rel)) return;
    const bool probing = cached_run_.load(std::memory_order_relaxed) >= kCachedRun;
    if (probing && at % kProbeEvery != 0) return;
    const int fd = ::open(path_under(root_, rel).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    // A read that may not wait tells whether the first page is in the cache (an empty file
    // counts as cached; a file system without the flag as not).
    char byte;
    iovec one{&byte, 1};
    if (::preadv2(fd, &one, 1, 0, RWF_NOWAIT) >= 0) {
      cached_run_.fetch_add(1, std::memory_order_relaxed);
    } else {
      cached_run_.store(0, std::memory_order_relaxed);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    }
    ::close(fd);
  }

  const fs::path& root_;
  const std::vector<std::string>& paths_;
  const json& prev_files_;
  std::atomic<std::size_t> next_ = 0;
  std::atomic<std::size_t> cached_run_ = 0;
};

struct Pass {
  json files = json::object();
  json chunk_map = json::object();
  std::uint64_t reused = 0, skipped = 0;
  // Paths whose previous entry and chunk set this pass kept as they were.
  std::vector<std::string_view> kept_entries, kept_chunks;
};

// Every file of the walk indexed by a few workers into its own slot, then merged in path order:
// the maps are the ones a pass of one file after another makes.
Pass index_files(const fs::path& root, const std::vector<std::string>& paths, const Previous& prev, bool verify) {
  std::vector<FileResult> results(paths.size());
  ReadAhead ahead(root, paths, prev.files());
  // A failure (out of memory) ends the build as it would on one thread.
  core::parallel_for(paths.size(), index_workers(), [&](std::size_t i) {
    ahead.before(i);
    results[i] = index_one_file(root, paths[i], prev, verify);
  });
  Pass pass;
  auto& files = pass.files.get_ref<json::object_t&>();
  auto& chunks = pass.chunk_map.get_ref<json::object_t&>();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    FileResult& r = results[i];
    if (r.kind == FileResult::skipped) {
      ++pass.skipped;
      continue;
    }
    if (r.kind == FileResult::reused) {
      ++pass.reused;
      pass.kept_entries.push_back(paths[i]);
    }
    if (r.chunks_kept) pass.kept_chunks.push_back(paths[i]);
    // The paths are sorted and distinct: each goes in at the end.
    if (r.chunks) chunks.emplace_hint(chunks.end(), paths[i], std::move(*r.chunks));
    files.emplace_hint(files.end(), paths[i], std::move(r.entry));
  }
  return pass;
}

// The counts of the files map, runs of entries a few at once: walking 50,000 entries one
// after another takes a noticeable time.
Tally tally_of(const json& files) {
  std::vector<const json*> entries;
  entries.reserve(files.size());
  for (const auto& e : files) entries.push_back(&e);
  const std::size_t workers = index_workers();
  std::vector<Tally> runs(std::min(entries.size(), workers * 4));
  core::parallel_for(runs.size(), workers, [&](std::size_t r) {
    const auto [from, to] = core::run_range(entries.size(), runs.size(), r);
    for (std::size_t i = from; i < to; ++i) runs[r].add(*entries[i]);
  });
  Tally all;
  for (const Tally& t : runs) {
    for (const auto& [layer, n] : t.layers) all.layers[layer] += n;
    all.symbols += t.symbols;
    all.edges += t.edges;
  }
  return all;
}

// The kept texts that still hold after the pass: those of an entry kept as it was whose graph
// lists came out as they were, and of a chunk set kept as it was. Every other text goes. The
// texts of the pass's own other paths are forgotten one by one; only when more are left than
// hold (paths gone since) is every text checked.
void prune_kept_texts(EntryTexts& texts, const Pass& pass, const std::vector<bool>& relinked) {
  auto prune = [&](const json& map, const std::vector<std::string_view>& kept,
                   std::initializer_list<EntryTexts::Form> forms, const std::vector<bool>* changed) {
    std::vector<std::string_view> holding;  // ascending, as both lists are
    holding.reserve(kept.size());
    std::size_t i = 0, k = 0;
    for (auto it = map.begin(); it != map.end(); ++it, ++i) {
      while (k < kept.size() && kept[k] < it.key()) ++k;
      if (k < kept.size() && kept[k] == it.key() && !(changed && (*changed)[i])) {
        holding.push_back(kept[k]);
        continue;
      }
      for (auto form : forms) texts.forget(form, it.key());
    }
    for (auto form : forms)
      if (texts.size(form) != holding.size())
        texts.retain(form, [&](std::string_view path) {
          return std::binary_search(holding.begin(), holding.end(), path);
        });
  };
  prune(pass.files, pass.kept_entries, {EntryTexts::pretty, EntryTexts::compact, EntryTexts::query}, &relinked);
  prune(pass.chunk_map, pass.kept_chunks, {EntryTexts::chunks}, nullptr);
}

// Documents and texts of the previous index let go of on a thread of their own while the writes
// go on: those of a large project take a noticeable time to free, and freed among the build's
// own allocations they would slow both. Values handed over are held until start(), then freed
// as the thread gets to them (once their other holders let go); a document no one else holds
// has its entries freed by a few threads at once. The threads are joined before the build
// returns; without one to spare the values are freed where they are dropped.
class Release {
 public:
  Release() {
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~Release() {
    {
      std::lock_guard lock(mu_);
      started_ = closing_ = true;
    }
    ready_.notify_one();
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

  void add(std::shared_ptr<const void> v) { hand_over(Value{std::move(v), nullptr}); }
  void add(JsonValue doc) {
    const json* d = doc.get();
    hand_over(Value{std::move(doc), d});
  }
  void start() {
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    ready_.notify_one();
  }

 private:
  struct Value {
    std::shared_ptr<const void> held;
    const json* doc;  // when the value is an index document
  };

  void hand_over(Value v) {
    if (!v.held || !thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      values_.push_back(std::move(v));
    }
    ready_.notify_one();
  }

  // Empties a value's containers from the leaves up. A JSON value frees a container through a
  // list of its children made for the purpose (safe at any depth); an entry's few levels are
  // freed without it. Deeper than that, the value's own way does the rest.
  static void tear_down(json& value, int depth = 0) {
    if (depth > 8) return;
    if (value.is_object()) {
      auto& members = value.get_ref<json::object_t&>();
      for (auto& [key, member] : members) tear_down(member, depth + 1);
      members.clear();
    } else if (value.is_array()) {
      auto& items = value.get_ref<json::array_t&>();
      for (auto& item : items) tear_down(item, depth + 1);
      items.clear();
    }
  }

  // A document's files map holds nearly all of it: its entries go side by side, each freed
  // where its own subtree lies. Every cached document was made as a mutable value (see
  // take_cached_json), and no one else can reach one whose last holder is this thread.
  static void free_value(Value& v) {
    if (v.doc && v.held.use_count() == 1 && v.doc->is_object())
      if (auto f = v.doc->find("files"); f != v.doc->end() && f->is_object()) {
        auto& files = const_cast<json&>(*f).get_ref<json::object_t&>();
        std::vector<json*> entries;
        entries.reserve(files.size());
        for (auto& [path, entry] : files) entries.push_back(&entry);
        core::parallel_for(entries.size(), index_workers(), [&](std::size_t i) { tear_down(*entries[i]); });
      }
    v.held.reset();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return closing_ || (started_ && !values_.empty()); });
      if (values_.empty()) return;
      auto batch = std::move(values_);
      values_.clear();
      lock.unlock();
      for (auto& v : batch) free_value(v);
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Value> values_;
  bool started_ = false, closing_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

// The reply of a build that found nothing to do, or that took the few files it found changed in
// by an update, from the files of the pass that wrote them: the whole index, as a full pass's
// reply reports it. `skipped`: the walked files the index holds no entry of.
json index_reply(const fs::path& root, const json& doc, std::uint64_t lock_wait_ms, std::uint64_t check_ms,
                 std::uint64_t skipped, std::uint64_t taken, std::uint64_t changed) {
  const json& files = json_member(doc, "files");
  const JsonValue shard_manifest = load_shards_manifest(root);
  const JsonValue chunk_manifest = load_chunk_shards_manifest(root);
  static const json kNone;
  const json& sm = shard_manifest ? *shard_manifest : kNone;
  const json& cm = chunk_manifest ? *chunk_manifest : kNone;
  const json& stats = json_member(doc, "stats");
  const std::uint64_t file_count = files.is_object() ? files.size() : 0;
  json out{{"builder", {{"build_ms", check_ms}, {"files", file_count}, {"finished_at", core::now_rfc3339()},
                        {"lock_wait_ms", lock_wait_ms}, {"mode", changed == 0 ? "unchanged" : "update"}}},
           {"chunk_layers", layer_count(cm)},
           {"chunk_manifest", chunk_shards_manifest_path(root).string()},
           {"chunks", json_member(json_member(cm, "stats"), "chunks")},
           {"files", file_count},
           {"indexed_at", json_member(doc, "indexed_at")},
           {"layers", json_member(doc, "layers")},
           {"manifest", index_shards_manifest_path(root).string()},
           {"ok", true},
           {"path", aoci_json_path(root).string()},
           {"project", root.string()},
           {"reused", file_count > taken ? file_count - taken : 0},
           {"shard_bytes", json_member(json_member(sm, "stats"), "shard_bytes")},
           {"shard_layers", layer_count(sm)},
           {"skipped", skipped},
           {"symbols", json_member(stats, "symbols")}};
  if (changed == 0) out["unchanged"] = true;
  else out["changed"] = changed;
  return out;
}

void load_previous(const fs::path& root, Previous& prev) {
  prev.doc = load_aoci_json(root);
  prev.chunks_doc = load_chunks_json(root);
  if (prev.doc && prev.doc->is_object())
    if (auto t = prev.doc->find("indexed_at"); t != prev.doc->end()) prev.indexed_sec = rfc3339_seconds(*t);
}

std::expected<json, std::string> run_build(const fs::path& root, const BuildOptions& options,
                                           std::uint64_t lock_wait_ms) {
  const auto seen_marker = snapshot_dirty_marker(root);
  run_index_step_hook("locked");
  // What writers stopped mid-write left: no writer can be at work beside this one now.
  remove_stale_index_temporaries(root);
  const auto t1 = Clock::now();
  std::vector<std::string> paths;
  std::vector<WalkedFolder> folders;
  std::uint64_t unnamed = 0;
  // The root's time moved when .qyx was made for this pass: the record keeps the time it has now.
  wait_past_folder_time(root);
  walk_project_files(root, root, paths, 0, &folders, &unnamed);
  std::sort(paths.begin(), paths.end());
  const bool walked_all = paths.size() < index_max_files();
  const std::uint64_t scan_ms = ms_since(t1);

  const auto verify_env = core::env_get("QYX_INDEX_VERIFY_HASH");
  const bool verify = verify_env && *verify_env == "1";
  Previous prev;
  if (!options.force) load_previous(root, prev);
  if (!options.force)
    if (auto changes = changed_inputs(root, paths, prev, verify)) {
      if (changes->empty()) {
        // Nothing to write: not even the folder record, unless it cannot be used.
        if (options.clear_marker) clear_dirty_marker(root, seen_marker);
        note_index_confirmed(root, json_member(*prev.doc, "indexed_at").get<std::string>());
        record_index_folders(root, folders, walked_all, true);
        return index_reply(root, *prev.doc, lock_wait_ms, ms_since(t1), paths.size() - prev.files().size() + unnamed,
                           0, 0);
      }
      // A few files changed: the pass writes what an update of them writes (the shards of their
      // layers and the manifests), not every file of the index. Most changed, or the shards laid
      // over the whole-index files outgrew them: the whole index is written anew, which folds
      // those shards in.
      if (changes->size() * 2 <= prev.files().size() && !overlay_outgrown(root)) {
        prev = Previous{};  // the update takes the cached documents over
        auto updated = update_index_pass(root, *changes, options.clear_marker, lock_wait_ms);
        if (!updated) return updated;
        if (!updated->contains("needs_build")) {
          record_index_folders(root, folders, walked_all);
          const JsonValue now = load_aoci_json(root);
          const json& held = json_member(*now, "files");
          const std::uint64_t count = held.is_object() ? held.size() : 0;
          std::uint64_t taken = 0;  // the changed files the index holds now
          for (const auto& c : *changes) taken += held.is_object() && held.contains(c) ? 1 : 0;
          return index_reply(root, *now, lock_wait_ms, ms_since(t1),
                             paths.size() - std::min<std::uint64_t>(count, paths.size()) + unnamed, taken,
                             changes->size());
        }
        load_previous(root, prev);
      }
    }
  // Written through entry texts that this process keeps, so that the client's next update (and
  // the next build) serialises only what changes. They hold only for the very documents that
  // their writer stored; a forced build keeps none.
  bool texts_kept = false;
  auto dropped = std::make_shared<EntryTexts>();
  EntryTexts& texts = options.force ? kept_entry_texts(root, nullptr, nullptr, nullptr, dropped.get())
                                    : kept_entry_texts(root, prev.doc, prev.chunks_doc, &texts_kept, dropped.get());
  // Documents no one else holds are handed over by the cache (which reads the files again should
  // the build fail); the ones it still holds, which the writes below replace, are freed on the side.
  if (auto mine = take_cached_json(IndexJsonCache::aoci, root, prev.doc)) {
    prev.doc = std::move(mine);
    prev.own_files = true;
  }
  if (auto mine = take_cached_json(IndexJsonCache::chunks, root, prev.chunks_doc)) {
    prev.chunks_doc = std::move(mine);
    prev.own_chunks = true;
  }
  Release release;
  release.add(std::move(dropped));
  // A forced build reads none of the documents the cache holds: they leave it now, so that the
  // release frees them. Should the build fail, the next load reads the files again.
  for (auto which : {IndexJsonCache::aoci, IndexJsonCache::chunks}) {
    release.add(cached_json(which, root));
    if (options.force) forget_cached_json(which, root);
  }

  Pass pass = index_files(root, paths, prev, verify);
  const std::uint64_t parse_ms = ms_since(t1);
  const std::vector<bool> relinked = resolve_module_imports(pass.files);
  if (texts_kept) prune_kept_texts(texts, pass, relinked);
  pass.kept_entries = {};
  pass.kept_chunks = {};
  release.add(std::move(prev.doc));
  release.add(std::move(prev.chunks_doc));
  const std::uint64_t graph_ms = ms_since(t1);

  const Tally tally = tally_of(pass.files);
  json layers = tally.layers_json();
  const std::uint64_t symbols = tally.symbols, edges = tally.edges;
  const std::uint64_t file_count = pass.files.size();
  const auto indexed_time = std::chrono::system_clock::now();
  const std::string indexed_at = core::rfc3339_utc(indexed_time);
  json doc{{"files", std::move(pass.files)},
           {"indexed_at", indexed_at},
           {"layers", layers},
           {"project", root.string()},
           {"stats",
            {{"edges", edges}, {"files", file_count}, {"reused", pass.reused}, {"skipped", pass.skipped + unnamed},
             {"symbols", symbols}}},
           {"version", 1}};
  json builder{{"build_ms", ms_since(t1)},
               {"files", file_count},
               {"finished_at", core::now_rfc3339()},
               {"lock_wait_ms", lock_wait_ms},
               {"mode", "build"},
               {"phases", {{"graph_ms", graph_ms}, {"parse_ms", parse_ms}, {"scan_ms", scan_ms}}},
               {"reused", pass.reused},
               {"skipped", pass.skipped + unnamed}};

  // aoci.json's texts come first; the other files' texts are made while it is written (the
  // write waits on the disk more than it works), and the replaced documents are freed during
  // writes that allocate little. The documents move into the file cache and are read back from
  // it (a hit) for the next writer.
  const TextPieces aoci_text = aoci_json_text(doc, texts);
  {
    // The entries stay where they are when the document moves into the cache; the texts of
    // aoci.json are views of blocks that making more texts leaves in place.
    const json& entries = doc["files"];
    core::SideTask rest_of_texts([&] {
      texts.make_all(EntryTexts::query, entries);  // the compact texts come with the query ones
      texts.make_all(EntryTexts::compact, entries);
      texts.make_all(EntryTexts::chunks, pass.chunk_map);
    });
    auto written = write_aoci_json_text(root, aoci_text, std::move(doc));
    rest_of_texts.wait();
    if (!written) return std::unexpected(written.error());
  }
  release.start();
  const auto written_doc = load_aoci_json(root);
  // From here on every text is made: the writers below and the layer shards' plan, made while
  // the files before them are written, only read them.
  LayerShardsPlan layer_plan;
  core::SideTask plan_layers([&] { layer_plan = plan_index_shards(*written_doc, &texts); });
  if (auto r = write_chunks_json(root, std::move(pass.chunk_map), indexed_at, true, texts); !r)
    return std::unexpected(r.error());
  const auto written_chunks = load_chunks_json(root);
  const json& chunk_map = json_member(*written_chunks, "files");
  auto chunk_manifest = write_chunk_shards(root, chunk_map, indexed_at, true, &texts);
  if (!chunk_manifest) return std::unexpected(chunk_manifest.error());
  if (auto r = write_query_cache_text(root, query_cache_text(*written_doc, texts)); !r) return std::unexpected(r.error());
  plan_layers.wait();
  auto shard_manifest = write_planned_index_shards(root, *written_doc, "build", builder, std::move(layer_plan));
  if (!shard_manifest) return std::unexpected(shard_manifest.error());
  keep_entry_texts(root, written_doc, written_chunks);
  note_index_confirmed(root, indexed_at, indexed_time);
  record_index_folders(root, folders, walked_all);
  if (options.clear_marker) clear_dirty_marker(root, seen_marker);

  // The chunk shards' manifest counts the chunks of every set of the map.
  const json& chunk_count = json_member(json_member(*chunk_manifest, "stats"), "chunks");
  const std::uint64_t chunk_total = chunk_count.is_number_unsigned() ? chunk_count.get<std::uint64_t>() : 0;
  auto copied = [](const json& obj, const char* key) {
    auto it = obj.is_object() ? obj.find(key) : obj.end();
    return obj.is_object() && it != obj.end() ? *it : json(nullptr);
  };
  const json& stats = copied(*shard_manifest, "stats");
  return json{{"builder", copied(*shard_manifest, "builder")},
              {"chunk_layers", layer_count(*chunk_manifest)},
              {"chunk_manifest", chunk_shards_manifest_path(root).string()},
              {"chunks", chunk_total},
              {"files", file_count},
              {"indexed_at", indexed_at},
              {"layers", std::move(layers)},
              {"manifest", index_shards_manifest_path(root).string()},
              {"ok", true},
              {"path", aoci_json_path(root).string()},
              {"project", root.string()},
              {"reused", pass.reused},
              {"shard_bytes", copied(stats, "shard_bytes")},
              {"shard_layers", layer_count(*shard_manifest)},
              {"skipped", pass.skipped + unnamed},
              {"symbols", symbols}};
}

}  // namespace

namespace {

struct Confirmations {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::chrono::system_clock::time_point>, std::less<>> at;  // root -> indexed_at, when
};

Confirmations& confirmations() {
  static auto* c = new Confirmations;  // never destroyed: readers may ask while the process ends
  return *c;
}

}  // namespace

void note_index_confirmed(const fs::path& root, std::string_view indexed_at, std::chrono::system_clock::time_point when) {
  Confirmations& c = confirmations();
  std::lock_guard lock(c.mu);
  c.at[root.string()] = {std::string(indexed_at), when};
}

std::optional<std::uint64_t> secs_since_index_confirmed(const fs::path& root, std::string_view indexed_at,
                                                        std::chrono::system_clock::time_point now) {
  Confirmations& c = confirmations();
  std::lock_guard lock(c.mu);
  auto it = c.at.find(root.string());
  if (it == c.at.end() || it->second.first != indexed_at || it->second.second > now) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - it->second.second).count());
}

std::string content_hash_hex(std::string_view text) { return core::fnv1a64_hex(text); }

std::expected<json, std::string> build_index(const fs::path& root, BuildOptions options) {
  return locked_index_pass(root, "index build failed: ",
                           [&](std::uint64_t lock_wait_ms) { return run_build(root, options, lock_wait_ms); });
}

}  // namespace qyx::index
