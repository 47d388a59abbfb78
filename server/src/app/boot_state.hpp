// Start-up steps that run before the store opens: the boot-state check after an update and the
// archive of stores the server no longer uses.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>

namespace qyx::app {

// Counts a boot attempt of a pending update, clears a stale pending version, or rolls back to
// the kept previous executables at the second unconfirmed start. `exe` is the running program.
void run_boot_state_check(const std::optional<std::filesystem::path>& exe);

using RenameFn = std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>;
bool rename_ok(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts `old` in place of `current`, keeping the replaced file as `broken`. When the second rename
// fails the first is undone, so a program always stays under its own name.
bool swap_back(const std::filesystem::path& current, const std::filesystem::path& old,
               const std::filesystem::path& broken, const RenameFn& rename = rename_ok);

// Moves specs.json, handoffs.json and nexus.json of the data folder into legacy/ under a time stamp.
void archive_legacy_stores(const std::filesystem::path& data_dir);

}  // namespace qyx::app
