// The installed executables of an update and update-state.json, the record of what an update
// left: the swap that puts new executables in place so that a kill at any moment leaves the
// complete old set or the complete new set (and the record saying which), the start-up step that
// finishes a swap a kill interrupted, and the rollback to the kept previous set. Both programs
// use it: the server applies and confirms updates, the client rolls back a server that cannot
// start.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qyx::core {

// The state file's JSON object; an empty object when missing, unreadable, not JSON or not an
// object.
nlohmann::json read_state_file(const std::filesystem::path& path);
// Reads the state, lets `change` edit it and writes it back atomically, all under one
// process-wide lock, so two writers never lose each other's keys. `change` returns false to
// write nothing. Gives the state as it stands afterwards, or the write's error text.
std::expected<nlohmann::json, std::string> change_state_file(const std::filesystem::path& path,
                                                             const std::function<bool(nlohmann::json&)>& change);

// The names beside an installed executable: the kept previous version, the version a rollback
// removed, and the complete new file waiting to be renamed into place.
std::filesystem::path backup_name(const std::filesystem::path& exe);  // "<exe>.old"
std::filesystem::path broken_name(const std::filesystem::path& exe);  // "<exe>.broken"
std::filesystem::path swap_temp_name(const std::filesystem::path& exe);  // "<exe>.new"

struct NewExecutable {
  std::string name;                // the installed file's name in the folder, e.g. "qyx-server"
  std::filesystem::path source;    // the new build's file
};

// Installs `files` into `dir` under their names and records `version` as pending:
//  1. each new file is written beside its final name as "<name>.new", synced, and the folder
//     synced;
//  2. the state records pending_version, applied_at, boot_attempts 0 and "swap" (the files,
//     their temporaries and backups) before anything installed is touched;
//  3. each installed file gets its backup "<name>.old" as a second name (a hard link, so the
//     final name never goes missing), then the new file is renamed over it, the folder synced;
//  4. "swap" is removed from the state.
// While a pending version awaits its confirming start its backups are the last confirmed build:
// they stay, and only the pending files are replaced (whole). A kill before step 2 leaves the old
// set (the next start removes the temporaries); from step 2 on, the next start completes the
// swap. On a failure the folder and the state are as they were. Fault points:
// "update_swap_temps", "update_swap_recorded", "update_swap_backup:<name>",
// "update_swap_renamed:<name>".
std::expected<void, std::string> swap_in_executables(const std::filesystem::path& dir,
                                                     const std::vector<NewExecutable>& files,
                                                     const std::string& version,
                                                     const std::filesystem::path& state_path,
                                                     std::int64_t applied_at);

enum class SwapRecovery {
  nothing,    // no swap was under way
  completed,  // a recorded swap was finished: the new set is in place
  discarded,  // an unrecorded swap's temporaries were removed: the old set stays
  failed,     // a recorded swap could not be finished (the error is logged by the caller)
};
// What a start does first: finishes the swap the state records as unfinished, or removes the
// temporaries of `names` a swap killed before its record left.
SwapRecovery finish_interrupted_swap(const std::filesystem::path& dir, const std::vector<std::string>& names,
                                     const std::filesystem::path& state_path);

using RenameFn = std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>;
bool rename_ok(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts `old` in place of `current`, keeping the replaced file as `broken`. When the second rename
// fails the first is undone, so a program always stays under its own name.
bool swap_back(const std::filesystem::path& current, const std::filesystem::path& old,
               const std::filesystem::path& broken, const RenameFn& rename = rename_ok);

// The rollback of the pending version: each of `names` (the server's first) whose backup exists
// is put back (the pending build kept as "<name>.broken"), and the state records
// pending_version "", boot_attempts 0 and rolled_back_from. Gives the version rolled back from;
// an error text when nothing is pending, the server has no backup, or the server's swap failed
// (the state then still names the pending version).
std::expected<std::string, std::string> roll_back_pending(const std::filesystem::path& dir,
                                                          const std::vector<std::string>& names,
                                                          const std::filesystem::path& state_path);

}  // namespace qyx::core
