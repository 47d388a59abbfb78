#include "index-core/index_freshness.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/project_files.hpp"
#include "common/rt/detached_thread.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/file_membership.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_lock.hpp"
#include "index-core/index_overlay.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/json_member.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/query_view.hpp"
#include "index-core/update_index.hpp"

namespace qyx::index {

using nlohmann::json;
using SysClock = std::chrono::system_clock;

namespace {

constexpr std::size_t kSweepFilesPerRun = 65536;
constexpr auto kSweepRunBudget = std::chrono::seconds(2);
constexpr std::int64_t kFolderSettleNs = 2'000'000'000;
constexpr std::int64_t kUnknownFolderTime = -1;
constexpr std::int64_t kNsPerSec = 1'000'000'000;

std::atomic<std::int64_t> g_clock_offset_secs{0};
std::atomic<std::size_t> g_sweep_files{0};

SysClock::time_point freshness_now() { return SysClock::now() + std::chrono::seconds(g_clock_offset_secs.load()); }

// One indexed file as the sweep compares it.
struct Stamp {
  std::string path;
  std::uint64_t size = 0, mtime = 0;
  std::string hash;
};

struct RootState {
  bool running = false;
  std::uint64_t runs = 0;
  // The sweep: the stamps of the index it compares (sorted by path, as the index keeps them),
  // the last path a run examined in this cycle, and when the cycle began.
  std::string stamps_file;  // aoci.json's time, size and inode when the stamps were read
  std::string stamps_of;    // its indexed_at
  std::vector<Stamp> stamps;
  std::int64_t indexed_sec = 0;
  std::optional<std::string> resume_after;
  SysClock::time_point cycle_start{};
  bool carry_cycle = false;  // the sweep's own update made the new stamps: the cycle goes on
};

struct States {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, RootState, std::less<>> roots;
};

States& states() {
  static auto* s = new States;  // never destroyed (see the header)
  return *s;
}

bool marker_present(const fs::path& root) {
  struct stat st {};
  return ::stat(dirty_marker_path(root).c_str(), &st) == 0;
}

std::optional<std::string> text_of(const json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t unsigned_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : UINT64_MAX;
}

// The `path` texts of the marker's object elements; empty for any other marker.
std::vector<std::string> marker_paths(const std::string& text) {
  std::vector<std::string> out;
  const json list = json::parse(text, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (auto p = text_of(e, "path")) out.push_back(std::move(*p));
  return out;
}

// The marker's files taken in by an update; the marker goes only when no marking changed it
// since it was read, so a path marked meanwhile stays for the next run.
bool refresh_marked(const fs::path& root) {
  const auto seen = snapshot_dirty_marker(root);
  if (!seen) return true;
  const std::vector<std::string> paths = marker_paths(*seen);
  const bool ok = paths.empty() ? build_index(root, {.force = false, .clear_marker = false}).has_value()
                                : update_project_index(root, paths, false).has_value();
  if (ok) clear_dirty_marker(root, seen);
  return ok;
}

Stamp stamp_of(std::string path, const json& entry) {
  return Stamp{std::move(path), unsigned_of(entry, "size"), unsigned_of(entry, "mtime"),
               text_of(entry, "content_hash").value_or("")};
}

// The stamps of a parsed document's files, in path order.
std::vector<Stamp> stamps_of(const json& doc) {
  std::vector<Stamp> stamps;
  if (auto files = doc.find("files"); files != doc.end() && files->is_object()) {
    stamps.reserve(files->size());
    for (auto it = files->begin(); it != files->end(); ++it) {
      // An index is data: a key that leads out of the project is never stat'ed.
      if (!it->is_object() || !index_key_inside_root(it.key())) continue;
      stamps.push_back(stamp_of(it.key(), *it));
    }
  }
  return stamps;
}

// One member of the full index as the freshness checks read it.
struct IndexedFile {
  Stamp stamp;          // its path, and its size, mtime and hash when an object has them
  bool object = false;  // the entry is an object
  std::string layer;    // its layer, "(root)" without a string one (as the overlay groups it)
};
struct IndexedFiles {
  json indexed_at;
  bool has_files = false;
  std::vector<IndexedFile> files;  // ascending path
  const IndexedFile* find(std::string_view path) const {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const IndexedFile& f, std::string_view p) { return f.stamp.path < p; });
    return it != files.end() && it->stamp.path == path ? &*it : nullptr;
  }
};

// The members of an index document's text, each entry parsed alone; nothing when the text is
// the whole parse's (a repeated path among them, or anything the scan does not take).
std::optional<IndexedFiles> scan_indexed_files(std::string_view text) {
  IndexedFiles out;
  auto at = scan_index_entries(
      text,
      [&](std::string&& path, std::string_view entry) {
        const json e = json::parse(entry, nullptr, false);
        IndexedFile f;
        f.object = e.is_object();
        f.stamp = f.object ? stamp_of(std::move(path), e) : Stamp{std::move(path)};
        const json& layer = json_member(e, "layer");
        f.layer = layer.is_string() ? layer.get<std::string>() : "(root)";
        out.files.push_back(std::move(f));
      },
      &out.has_files);
  if (!at) return std::nullopt;
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const IndexedFile& x, const IndexedFile& y) { return x.stamp.path < y.stamp.path; });
  for (std::size_t k = 1; k < out.files.size(); ++k)
    if (out.files[k - 1].stamp.path == out.files[k].stamp.path) return std::nullopt;
  out.indexed_at = std::move(*at);
  return out;
}

// `base` (aoci.json's members) with the newer shards the manifest names laid over it, as the
// file cache's overlay makes the current document: `base` as it is when none applies or a newer
// shard cannot be taken; nothing when a shard's text is the whole parse's.
std::optional<IndexedFiles> overlaid_files(const fs::path& root, IndexedFiles base, const JsonValue& manifest) {
  if (!manifest || !overlay_applies(json{{"indexed_at", base.indexed_at}}, *manifest)) return base;
  const json& layers = json_member(*manifest, "layers");
  if (!layers.is_object() || !base.has_files) return base;
  std::map<std::string, KeptOfLayer, std::less<>> kept;
  std::map<std::string, IndexedFile, std::less<>> newer;
  bool unscanned = false;  // a shard the lean reader cannot take: the caller parses the documents
  const bool sorted = sort_layer_parts(*manifest, kept, [&](const std::string&, const json& part, const json& at) {
    const json& name = json_member(part, "shard");
    if (!name.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>())) return false;
    auto text = platform::read_qyx_file(qyx_dir(root) / kLayerShardsDir / name.get_ref<const std::string&>());
    if (!text) return false;
    auto shard = scan_indexed_files(*text);
    if (!shard) {
      unscanned = true;
      return false;
    }
    if (shard->indexed_at != at || !shard->has_files) return false;
    for (auto& f : shard->files) {
      std::string path = f.stamp.path;
      newer.insert_or_assign(std::move(path), std::move(f));
    }
    return true;
  });
  if (unscanned) return std::nullopt;
  if (!sorted) return base;
  IndexedFiles out;
  out.has_files = true;
  out.indexed_at = json_member(*manifest, "indexed_at");
  for (auto& f : base.files) {
    auto keep = kept.find(f.layer);
    if (keep != kept.end() && keep->second.holds(f.stamp.path) && !newer.contains(f.stamp.path))
      out.files.push_back(std::move(f));
  }
  for (auto& [path, f] : newer) out.files.push_back(std::move(f));
  std::sort(out.files.begin(), out.files.end(),
            [](const IndexedFile& x, const IndexedFile& y) { return x.stamp.path < y.stamp.path; });
  return out;
}

// The current members of the full index read entry by entry, without the whole tree; nothing
// when the texts are the whole parse's (the caller then reads the parsed document).
std::optional<IndexedFiles> lean_current_files(const fs::path& root, const std::string& aoci_text) {
  auto base = scan_indexed_files(aoci_text);
  if (!base) return std::nullopt;
  return overlaid_files(root, std::move(*base), load_shards_manifest(root));
}

// Reloads the sweep's stamps when aoci.json is another file than the one they were read from
// (a new cycle begins unless the sweep's own update wrote it). Read apart from the JSON file
// cache, so a process that only queries does not keep the whole index in memory for it. False
// without a usable index.
bool load_stamps(const fs::path& root, RootState& st, std::mutex& mu) {
  const fs::path path = aoci_json_path(root);
  auto key_of = [](const fs::path& p) -> std::optional<std::string> {
    struct stat fst {};
    if (::stat(p.c_str(), &fst) != 0) return std::nullopt;
    return std::to_string(fst.st_mtim.tv_sec) + "." + std::to_string(fst.st_mtim.tv_nsec) + ":" +
           std::to_string(fst.st_size) + ":" + std::to_string(fst.st_ino);
  };
  const auto aoci_key = key_of(path);
  if (!aoci_key) return false;
  // An update leaves aoci.json as its full pass wrote it and lays newer layer shards over it
  // under the manifest: both name the files the stamps are read from.
  const std::string file_key = *aoci_key + "|" + key_of(index_shards_manifest_path(root)).value_or("");
  {
    std::lock_guard lock(mu);
    if (st.stamps_file == file_key) return true;
  }
  const auto text = platform::read_qyx_file(path);
  if (!text) return false;
  std::vector<Stamp> stamps;
  std::optional<std::string> at;
  if (auto lean = lean_current_files(root, *text)) {
    if (!lean->indexed_at.is_string()) return false;
    at = lean->indexed_at.get<std::string>();
    stamps.reserve(lean->files.size());
    // An index is data: a key that leads out of the project is never stat'ed.
    for (auto& f : lean->files)
      if (f.object && index_key_inside_root(f.stamp.path)) stamps.push_back(std::move(f.stamp));
  } else if (auto doc = core::parse_json(*text); !doc || !doc->is_object()) {
    return false;
  } else {
    if (const JsonValue manifest = load_shards_manifest(root); manifest && overlay_applies(*doc, *manifest)) {
      // The current entries (the updates' stamps); a shard that cannot be laid over leaves the
      // file's, and the health check reports the index.
      if (auto current = overlay_full_index(root, *doc, *manifest)) *doc = std::move(*current);
    }
    at = text_of(*doc, "indexed_at");
    if (!at) return false;
    stamps = stamps_of(*doc);
  }
  const auto parsed = core::parse_rfc3339(*at);
  std::lock_guard lock(mu);
  st.stamps_file = file_key;
  st.stamps_of = *at;
  st.stamps = std::move(stamps);
  st.indexed_sec = parsed ? parsed->seconds : 0;
  if (!st.carry_cycle) {
    // Another writer changed the index: a new cycle over its files.
    st.resume_after.reset();
    st.cycle_start = SysClock::now();
  }
  st.carry_cycle = false;
  return true;
}

// Whether the file at `full` still is what its stamp says: size and whole-second time, and for
// a file written in the index's own second, its bytes' hash.
bool stamp_holds(const std::string& full, const Stamp& s, std::int64_t indexed_sec) {
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return false;
  const auto mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  if (static_cast<std::uint64_t>(st.st_size) != s.size || mtime != s.mtime) return false;
  if (static_cast<std::int64_t>(mtime) < indexed_sec) return true;
  auto read = read_listed_file(full.c_str());
  return read && content_hash_hex(read->text) == s.hash;
}

// One slice of the sweep: at most the run's files after the last one examined, the changed
// ones updated.
void sweep_slice(const fs::path& root, RootState& st, std::mutex& mu) {
  if (!load_stamps(root, st, mu)) return;
  std::vector<Stamp> stamps;
  std::size_t cursor = 0;
  std::int64_t indexed_sec;
  std::string swept_at;
  SysClock::time_point cycle_start;
  {
    std::lock_guard lock(mu);
    stamps.swap(st.stamps);  // handed back below; only this run touches them
    if (st.resume_after)
      cursor = static_cast<std::size_t>(
          std::upper_bound(stamps.begin(), stamps.end(), *st.resume_after,
                           [](const std::string& p, const Stamp& s) { return p < s.path; }) - stamps.begin());
    indexed_sec = st.indexed_sec;
    swept_at = st.stamps_of;
    cycle_start = st.cycle_start;
  }
  const std::size_t per_run = g_sweep_files.load() ? g_sweep_files.load() : kSweepFilesPerRun;
  const auto deadline = std::chrono::steady_clock::now() + kSweepRunBudget;
  const std::string base = root.string() + (root.string().ends_with('/') ? "" : "/");
  std::vector<std::string> changed;
  const std::size_t first = cursor;
  for (; cursor < stamps.size() && cursor - first < per_run; ++cursor) {
    if ((cursor - first) % 256 == 255 && std::chrono::steady_clock::now() > deadline) break;
    if (!stamp_holds(base + stamps[cursor].path, stamps[cursor], indexed_sec)) changed.push_back(stamps[cursor].path);
  }
  const bool cycle_done = cursor >= stamps.size();
  std::optional<std::string> last;
  if (cursor > first) last = stamps[cursor - 1].path;
  std::optional<std::string> updated_at;
  if (!changed.empty()) {
    // Only part of the files was looked at since the cycle began: the update's confirmation of
    // the whole index is put back to what was known before it.
    const auto before = secs_since_index_confirmed(root, swept_at);
    auto r = update_project_index(root, changed, false);
    std::lock_guard lock(mu);
    st.stamps.swap(stamps);
    if (!r) return;  // nothing advances: the next run looks at them again
    updated_at = text_of(*r, "indexed_at");
    if (updated_at)
      note_index_confirmed(root, *updated_at,
                           before ? SysClock::now() - std::chrono::seconds(*before) : SysClock::time_point{});
    st.carry_cycle = true;
  } else {
    std::lock_guard lock(mu);
    st.stamps.swap(stamps);
  }
  std::lock_guard lock(mu);
  if (last) st.resume_after = last;
  if (cycle_done) {
    // Every file was found as indexed (or taken in) since the cycle began, and no folder changed
    // at any run's start.
    note_index_confirmed(root, updated_at.value_or(swept_at), cycle_start);
    st.resume_after.reset();
    st.cycle_start = SysClock::now();
    st.carry_cycle = false;
  }
}

void refresh_body(const fs::path& root, RootState& st, std::mutex& mu, bool build_when_unknown) {
  if (marker_present(root)) {
    (void)refresh_marked(root);
    return;
  }
  switch (take_in_changed_folders(root)) {
    case FolderCatchUp::same: return sweep_slice(root, st, mu);
    case FolderCatchUp::taken_in:
    case FolderCatchUp::failed: return;
    case FolderCatchUp::unknown:
      if (build_when_unknown) (void)build_index(root, {});
      return;
  }
}

// Marks a run of `root` as begun; nothing when one runs.
RootState* begin_run(const std::string& key) {
  States& s = states();
  std::lock_guard lock(s.mu);
  RootState& st = s.roots[key];
  if (st.running) return nullptr;
  st.running = true;
  return &st;
}

void end_run(RootState& st) {
  States& s = states();
  {
    std::lock_guard lock(s.mu);
    st.running = false;
    ++st.runs;
  }
  s.cv.notify_all();
}

void run_begun(const fs::path& root, RootState& st, bool build_when_unknown = true) {
  struct End {
    RootState& st;
    ~End() { end_run(st); }
  } end{st};
  try {
    refresh_body(root, st, states().mu, build_when_unknown);
  } catch (...) {
    // A failed run leaves the index as it was; the next reader's check starts another.
  }
}

// The time a folder record keeps: the folder's own, unless a change made after its listing could
// bear the same time (made in the clock tick the time was read in), which no check could tell
// from it. A file system that keeps whole seconds may give a later change the same second: there
// the time must lie some seconds back.
std::int64_t recorded_time(const WalkedFolder& f) {
  const bool whole_seconds = f.mtime_ns % kNsPerSec == 0;
  const bool settled = whole_seconds ? f.listed_ns - f.mtime_ns >= kFolderSettleNs : f.mtime_ns < f.listed_ns;
  return settled ? f.mtime_ns : kUnknownFolderTime;
}

std::string record_text(const json& map, bool complete) {
  return core::json_compact(json{{"complete", complete}, {"folders", map}, {"version", 1}});
}

std::string folders_text(const std::vector<WalkedFolder>& folders, bool complete) {
  json map = json::object();
  for (const auto& f : folders) {
    if (!core::is_valid_utf8(f.rel)) {
      complete = false;
      continue;
    }
    map[f.rel] = recorded_time(f);
  }
  return record_text(map, complete);
}

// The folders map of a usable record: complete, with the root, every key a path inside the
// project and every time an integer. `read`: the file's text as read, when there is one.
std::optional<json> read_folder_record(const fs::path& root, std::optional<std::string>* read = nullptr) {
  auto text = platform::read_qyx_file(index_folders_path(root));
  if (read) *read = text ? std::optional<std::string>(*text) : std::nullopt;
  if (!text) return std::nullopt;
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object() || doc.value("complete", false) != true) return std::nullopt;
  auto folders = doc.find("folders");
  if (folders == doc.end() || !folders->is_object() || !folders->contains("")) return std::nullopt;
  for (auto it = folders->begin(); it != folders->end(); ++it)
    if (!it->is_number_integer() || (!it.key().empty() && !index_key_inside_root(it.key()))) return std::nullopt;
  return std::move(*folders);
}

void write_folder_record(const fs::path& root, const std::string& text) {
  const fs::path path = index_folders_path(root);
  if (platform::read_qyx_file(path) == text) return;
  if (!ensure_index_dir(root)) return;
  (void)write_file_atomic(path, text);  // without a record the next check asks for a build
}

struct CatchUpHook {
  std::mutex mu;
  std::function<void()> run;
};
CatchUpHook& before_catch_up_record() {
  static auto* const hook = new CatchUpHook;
  return *hook;
}

// The record of a catch-up, written under the index lock, and only over the record it started
// from: a build that ran meanwhile (here or in another process) recorded a later walk, which
// stays. When the lock stays busy or the record moved on, the catch-up's folders are simply
// listed again by the next check that finds them moved.
void write_catch_up_record(const fs::path& root, const std::optional<std::string>& started_from,
                           const std::string& text) {
  std::function<void()> hook;
  {
    std::lock_guard lock(before_catch_up_record().mu);
    hook = before_catch_up_record().run;
  }
  if (hook) hook();
  std::lock_guard process_lock(index_build_mutex());
  auto lock = IndexLock::acquire(root);
  if (!lock) return;
  if (platform::read_qyx_file(index_folders_path(root)) != started_from) return;
  write_folder_record(root, text);
}

std::string joined(const fs::path& root, const std::string& rel) {
  std::string full = root.string();
  if (!rel.empty()) full += (full.ends_with('/') ? "" : "/") + rel;
  return full;
}

// Whether `rel` lies inside one of `folders` (at any depth).
bool under_any(std::string_view rel, const std::set<std::string, std::less<>>& folders) {
  for (auto slash = rel.rfind('/'); slash != std::string_view::npos; slash = rel.rfind('/')) {
    rel = rel.substr(0, slash);
    if (folders.contains(rel)) return true;
  }
  return false;
}

std::string_view parent_folder(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

namespace {

// index_freshness without starting anything.
IndexFreshness assess(const fs::path& root, std::string_view indexed_at) {
  const SysClock::time_point now = freshness_now();
  IndexFreshness out;
  std::optional<std::uint64_t> age;
  auto take = [&](std::uint64_t secs) { age = age ? std::min(*age, secs) : secs; };
  if (auto t = core::parse_rfc3339(indexed_at)) {
    // In whole seconds: a time centuries ahead does not fit the clock's nanoseconds.
    const std::int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    take(t->seconds >= now_secs ? 0 : static_cast<std::uint64_t>(now_secs - t->seconds - (t->nanos > 0 ? 1 : 0)));
  }
  // Moments of confirmation are kept by the wall clock; this module's shift is added on reading.
  if (auto c = secs_since_index_confirmed(root, indexed_at))
    take(*c + static_cast<std::uint64_t>(std::max<std::int64_t>(g_clock_offset_secs.load(), 0)));
  out.age_secs = age.value_or(999999);
  out.current = out.age_secs < kIndexFreshSecs && !marker_present(root);
  return out;
}

}  // namespace

IndexFreshness index_freshness(const fs::path& root, std::string_view indexed_at) {
  IndexFreshness out = assess(root, indexed_at);
  if (out.current) return out;
  if (RootState* st = begin_run(root.string())) {
    auto started = rt::start_detached_thread([root, st] { run_begun(root, *st); });
    if (!started) end_run(*st);
    out.refreshing = started.has_value();
  } else {
    out.refreshing = true;  // one runs already
  }
  return out;
}

bool index_current(const fs::path& root, std::string_view indexed_at) { return assess(root, indexed_at).current; }

bool refresh_index_if_due(const fs::path& root, std::string_view indexed_at) {
  if (assess(root, indexed_at).current) return false;
  RootState* st = begin_run(root.string());
  if (!st) return false;
  run_begun(root, *st, false);
  return true;
}

fs::path index_folders_path(const fs::path& root) { return qyx_dir(root) / "index.folders.json"; }

void record_index_folders(const fs::path& root, const std::vector<WalkedFolder>& folders, bool complete,
                          bool keep_usable) {
  if (keep_usable && read_folder_record(root)) return;
  write_folder_record(root, folders_text(folders, complete));
}

FolderCheck check_index_folders(const fs::path& root) {
  const auto folders = read_folder_record(root);
  if (!folders) return FolderCheck::unknown;
  for (auto it = folders->begin(); it != folders->end(); ++it) {
    // The walk follows no link: a folder that became one is a change.
    struct stat st {};
    if (::lstat(joined(root, it.key()).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderCheck::changed;
    if (stat_mtime_ns(st) != it->get<std::int64_t>()) return FolderCheck::changed;
  }
  return FolderCheck::same;
}

FolderCatchUp take_in_changed_folders(const fs::path& root) {
  std::optional<std::string> record_read;
  auto record = read_folder_record(root, &record_read);
  if (!record) return FolderCatchUp::unknown;
  // The recorded folders whose time moved, and those gone (or no folder now).
  std::set<std::string, std::less<>> moved, gone;
  for (auto it = record->begin(); it != record->end(); ++it) {
    struct stat st {};
    if (::lstat(joined(root, it.key()).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) gone.insert(it.key());
    else if (stat_mtime_ns(st) != it->get<std::int64_t>()) moved.insert(it.key());
  }
  if (moved.empty() && gone.empty()) return FolderCatchUp::same;
  // The index's members read entry by entry when the texts allow, else its parsed document (which
  // the file cache keeps): the same members either way.
  JsonValue doc;
  std::optional<IndexedFiles> lean;
  if (auto text = platform::read_qyx_file(aoci_json_path(root))) lean = lean_current_files(root, *text);
  if (!lean) doc = load_aoci_json(root);
  static const json* const no_files = new json();  // never destroyed, like the states
  const json& files = lean ? *no_files : json_member(*doc, "files");
  const json& at_value = lean ? lean->indexed_at : json_member(*doc, "indexed_at");
  const auto at = core::parse_rfc3339(at_value.is_string() ? at_value.get_ref<const std::string&>() : std::string());
  if (!(lean ? lean->has_files : files.is_object()) || !at) return FolderCatchUp::unknown;
  const std::int64_t indexed_sec = at->seconds;
  const std::size_t file_count = lean ? lean->files.size() : files.size();
  // Whether the index holds `f` as an object entry with these size and mtime: nothing when it
  // holds no entry of that path.
  auto held_as = [&](const std::string& f, const struct stat& st) -> std::optional<bool> {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t mtime = static_cast<std::uint64_t>(std::max<std::int64_t>(st.st_mtim.tv_sec, 0));
    if (lean) {
      const IndexedFile* e = lean->find(f);
      if (!e) return std::nullopt;
      return e->object && e->stamp.size == size && e->stamp.mtime == mtime;
    }
    auto e = files.find(f);
    if (e == files.end()) return std::nullopt;
    return e->is_object() && json_member(*e, "size") == size && json_member(*e, "mtime") == mtime;
  };

  // Each moved folder listed again: its files the index lacks or holds with other stamps, and its
  // folders the record lacks, walked whole.
  std::vector<std::string> changes;
  std::vector<WalkedFolder> listed;
  std::map<std::string, std::set<std::string>, std::less<>> listed_files;  // folder -> its files now
  std::uint64_t added = 0;
  for (const auto& rel : moved) {
    wait_past_folder_time(joined(root, rel));
    auto listing = list_project_folder(root, rel);
    if (!listing) {
      gone.insert(rel);
      continue;
    }
    listed.push_back(listing->folder);
    auto& own = listed_files[rel];
    for (auto& f : listing->files) {
      bool same = false;
      struct stat st {};
      const bool stated = ::stat(joined(root, f).c_str(), &st) == 0;
      const auto held = stated ? held_as(f, st) : std::nullopt;
      if (lean ? (lean->find(f) && lean->find(f)->object) : (files.contains(f) && files.find(f)->is_object())) {
        // A file of the index's own second may have changed after it was read: the update's
        // hash decides.
        same = stated && st.st_mtim.tv_sec < indexed_sec && held.value_or(false);
      } else if (read_indexable_file(joined(root, f))) {
        ++added;
      } else {
        same = true;  // too large or not text: the walk lists it, the index holds none of it
      }
      if (!same) changes.push_back(f);
      own.insert(std::move(f));
    }
    for (const auto& sub : listing->folders) {
      if (record->contains(sub)) continue;
      std::vector<std::string> found;
      walk_project_files(root, root / sub, found, folder_level(sub), &listed);
      added += found.size();
      for (auto& f : found) changes.push_back(std::move(f));
    }
  }
  // A project grown past the walk's cap: which files the index keeps is the build's choice.
  if (file_count + added >= index_max_files()) return FolderCatchUp::unknown;
  // The index's files of a listed folder that it no longer holds, and those below a gone one.
  auto check_gone = [&](const std::string& path) {
    auto own = listed_files.find(parent_folder(path));
    if ((own != listed_files.end() && !own->second.contains(path)) || (!gone.empty() && under_any(path, gone)))
      changes.push_back(path);
  };
  if (lean)
    for (const auto& f : lean->files) check_gone(f.stamp.path);
  else
    for (auto it = files.begin(); it != files.end(); ++it) check_gone(it.key());

  json map = std::move(*record);
  for (auto it = map.begin(); it != map.end();) {
    const std::string& rel = it.key();
    if (gone.contains(rel) || under_any(rel, gone)) it = map.erase(it);
    else ++it;
  }
  bool complete = true;
  for (const auto& f : listed) {
    if (!core::is_valid_utf8(f.rel)) complete = false;
    else map[f.rel] = recorded_time(f);
  }
  // Let go of the index before the update: it takes the cached document over when no one else
  // holds it (a copy of the whole map otherwise), and the old one is freed there, not here.
  const std::string pass = at_value.get<std::string>();
  doc.reset();
  lean.reset();
  if (!changes.empty()) {
    // Only these folders were looked at: the update's confirmation of the whole index is put
    // back to what was known before it (an edit in place elsewhere is the sweep's to find).
    const auto before = secs_since_index_confirmed(root, pass);
    // The marker is left to whoever reads it: this pass took in no marking.
    auto r = update_project_index(root, changes, false);
    if (!r) return FolderCatchUp::failed;
    if (auto at = r->find("indexed_at"); at != r->end() && at->is_string())
      note_index_confirmed(root, at->get<std::string>(),
                           before ? SysClock::now() - std::chrono::seconds(*before) : SysClock::time_point{});
  }
  write_catch_up_record(root, record_read, record_text(map, complete));
  return changes.empty() ? FolderCatchUp::same : FolderCatchUp::taken_in;
}

bool take_in_marked_changes(const fs::path& root) {
  if (!marker_present(root)) return true;
  return refresh_marked(root);
}

namespace testing {

bool wait_index_refresh_idle(const fs::path& root, std::chrono::milliseconds bound) {
  States& s = states();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, bound, [&] {
    auto it = s.roots.find(root.string());
    return it == s.roots.end() || !it->second.running;
  });
}

std::uint64_t index_refresh_runs(const fs::path& root) {
  States& s = states();
  std::lock_guard lock(s.mu);
  auto it = s.roots.find(root.string());
  return it == s.roots.end() ? 0 : it->second.runs;
}

void advance_freshness_clock(std::chrono::seconds by) { g_clock_offset_secs += by.count(); }
void set_before_catch_up_record(std::function<void()> hook) {
  std::lock_guard lock(before_catch_up_record().mu);
  before_catch_up_record().run = std::move(hook);
}

void set_sweep_files_per_run(std::size_t files) { g_sweep_files = files; }

}  // namespace testing

}  // namespace qyx::index
