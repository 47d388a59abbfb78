// Whether a project's code index can be taken as current without a pass over its tree, and the
// one background refresh per project that brings it up to date when it cannot. What is cheap
// decides: the dirty marker, this process's record of when the index was last confirmed, the
// index's own time, and the folders' modification times recorded when a
// build last listed them (a file added, removed or renamed changes its folder's time). An edit
// in place changes no folder: the refresh's sweep compares the indexed files' sizes and times
// a bounded slice per run, and the client's marker and watcher tell of edits sooner.
//
// Safe from any thread. The per-project state is never destroyed, so a refresh may still run
// while the process ends.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index-core/project_walker.hpp"

namespace qyx::index {

namespace fs = std::filesystem;

// An index younger than this (written, or confirmed by a build, update or finished sweep of this
// process) is current.
inline constexpr std::uint64_t kIndexFreshSecs = 31;

struct IndexFreshness {
  bool current = true;         // not marked dirty and younger than kIndexFreshSecs
  std::uint64_t age_secs = 0;  // since written or last confirmed, whichever is later
  bool refreshing = false;     // a refresh of the project runs (started by this call or before)
};

// The freshness of the index of `root` whose documents say `indexed_at`: its age from that
// time or from this process's last confirmation of it, whichever is later. Reads one marker
// stat and memory; when the index is not current, starts the project's background refresh
// unless one runs. An `indexed_at` in the future counts as current (a clock set back is no
// reason to refresh); an unreadable one as old.
IndexFreshness index_freshness(const fs::path& root, std::string_view indexed_at);
// What index_freshness says of `current`, starting nothing.
bool index_current(const fs::path& root, std::string_view indexed_at);

// The refresh run (on a thread of its own for index_freshness): with a dirty marker, an update
// of the files it lists (a full build when it lists none); when a recorded folder changed or
// none is recorded, a build; else one slice of the sweep, which updates the files it finds
// changed and, when a whole sweep found the index current, records the confirmation as of the
// sweep's start.
// For a caller that runs in the background itself (the server's index watchdog): when the index
// that says `indexed_at` is not current, one such run on the calling thread, unless one runs;
// a project without a usable folder record is left to that caller (no build). True when it ran.
bool refresh_index_if_due(const fs::path& root, std::string_view indexed_at);

// The folder record, .qyx/index.folders.json: written by a build from its walk when it differs
// from the one on disk (with `keep_usable`, only when the one on disk is not usable: a build
// that changed nothing writes nothing). A folder whose time could be shared by a change made
// after it was listed (written in the clock tick it was listed in; on a file system of whole
// seconds, in the last two seconds) is recorded as unknown, so its next check says changed.
// `complete` false (the walk stopped at the file cap) records that no check can trust the record.
fs::path index_folders_path(const fs::path& root);
void record_index_folders(const fs::path& root, const std::vector<WalkedFolder>& folders, bool complete,
                          bool keep_usable = false);
enum class FolderCheck { same, changed, unknown };
// Stats every recorded folder: `unknown` without a usable complete record.
FolderCheck check_index_folders(const fs::path& root);

// The folders whose time moved since the record, listed again: the files added, removed or
// changed in them (and all of a new folder's) taken in by one update, and the record brought
// up to date. `same` when no folder moved or their files are as indexed; `unknown` without a
// usable record or index, or when the project grew past the walk's cap (a build decides);
// `failed` when the update failed (the record stays, so the next check lists them again).
enum class FolderCatchUp { same, taken_in, unknown, failed };
FolderCatchUp take_in_changed_folders(const fs::path& root);

// The dirty marker's files taken in now (a build when it names none), as the refresh would;
// the marker goes when no marking changed it meanwhile. True without a marker; false when the
// pass failed (the marker stays).
bool take_in_marked_changes(const fs::path& root);

namespace testing {
// Waits until no refresh of `root` runs, at most `bound`; false when one still runs.
bool wait_index_refresh_idle(const fs::path& root, std::chrono::milliseconds bound);
// Refresh runs of `root` finished in this process.
std::uint64_t index_refresh_runs(const fs::path& root);
// Moves this module's clock (and so every age it reckons) by `by`; for tests and benchmarks that
// age an index without waiting.
void advance_freshness_clock(std::chrono::seconds by);
// Runs `hook` in take_in_changed_folders after its update, right before its folder record is
// written (an empty function: nothing).
void set_before_catch_up_record(std::function<void()> hook);
// Files one sweep run examines at most (65536 by default); 0 restores the default.
void set_sweep_files_per_run(std::size_t files);
}  // namespace testing

}  // namespace qyx::index
