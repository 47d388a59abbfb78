// Start-up steps that run before the store opens: the boot-state check after an update and the
// archive of stores the server no longer uses.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qyx::app {

// The pending record this process's boot check counted, as it left update-state.json. Only this
// record may be confirmed by the same process: a pending version written later (an apply in this
// process) has never run.
struct CountedBoot {
  std::string pending_version;
  std::int64_t boot_attempts = 0;
  nlohmann::json applied_at;  // null when the file had none
};

// "boot_attempts" of the state as a signed integer; missing, not an integer or out of range: 0.
std::int64_t stored_boot_attempts(const nlohmann::json& state);

// Whether the state still holds exactly the pending record the boot check counted.
bool still_counted(const nlohmann::json& state, const CountedBoot& counted);

// Counts a boot attempt of a pending update, clears a stale pending version, or rolls back to
// the kept previous executables at the second unconfirmed start. `exe` is the running program.
// Gives the counted record when this start runs a pending version that awaits confirmation
// (nothing when nothing was pending, the count could not be written, or it rolled back).
std::optional<CountedBoot> run_boot_state_check(const std::optional<std::filesystem::path>& exe);

using RenameFn = std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>;
bool rename_ok(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts `old` in place of `current`, keeping the replaced file as `broken`. When the second rename
// fails the first is undone, so a program always stays under its own name.
bool swap_back(const std::filesystem::path& current, const std::filesystem::path& old,
               const std::filesystem::path& broken, const RenameFn& rename = rename_ok);

// Moves specs.json, handoffs.json and nexus.json of the data folder into legacy/ under a time stamp.
void archive_legacy_stores(const std::filesystem::path& data_dir);

}  // namespace qyx::app
