// Start-up steps that run before the store opens: the boot-state check after an update and the
// archive of stores the server no longer uses.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/core/exe_swap.hpp"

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

// First finishes a swap of the executables a kill interrupted (a start that finished one counts
// nothing: which build runs is not known). Then counts a boot attempt of a pending update,
// clears a stale pending version, or rolls back to the kept previous executables at the second
// unconfirmed start. `exe` is the running program; the files are found by their names in its
// folder.
// Gives the counted record when this start runs a pending version that awaits confirmation
// (nothing when nothing was pending, the count could not be written, or it rolled back).
std::optional<CountedBoot> run_boot_state_check(const std::optional<std::filesystem::path>& exe);

using core::rename_ok;
using core::RenameFn;
using core::swap_back;

// Moves specs.json, handoffs.json and nexus.json of the data folder into legacy/ under a time stamp.
void archive_legacy_stores(const std::filesystem::path& data_dir);

}  // namespace qyx::app
