/*
 * Decides at start-up what to make of a pending update, and moves unused stores aside. The boot
 * check first settles an interrupted swap of the executables, then reads the update state and
 * either clears a stale record, counts this start, or rolls back. The record it returns is what
 * still_counted later compares with the file before a confirmation, so the count and the apply
 * time must stay exactly as stored here.
 */
#include "app/boot_state.hpp"

#include <limits>
#include <string>

#include "base/diag_log.hpp"
#include "base/version.hpp"
#include "common/core/fs.hpp"
#include "common/core/plural.hpp"
#include "common/core/time.hpp"
#include "common/core/version.hpp"
#include "common/platform/swap_names.hpp"
#include "update/update_state.hpp"

namespace qyx::app {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A missing key becomes JSON null, so two records that both lack the time still compare equal.
nlohmann::json applied_at_of(const nlohmann::json& state) {
  auto it = state.find("applied_at");
  return it == state.end() ? nlohmann::json() : *it;
}

// Writes the keys of `patch` into the state, keeping the others; a failure is logged and
// reported, so the caller keeps what still depends on it.
bool store_state(const nlohmann::json& patch) {
  auto r = update::change_update_state([&](nlohmann::json& state) {
    // Top-level keys of the patch replace the stored ones whole; nested objects are not merged.
    state.update(patch);
    return true;
  });
  if (!r) base::diag_log("WARN", "update state: update-state.json not written: " + r.error());
  return static_cast<bool>(r);
}

}  // namespace

std::int64_t stored_boot_attempts(const nlohmann::json& state) {
  auto it = state.find("boot_attempts");
  if (it == state.end() || !it->is_number_integer()) return 0;
  // An unsigned value above the signed maximum, such as 9223372036854775808, would turn negative
  // in the conversion below, so it is read as 0.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return 0;
  return it->get<std::int64_t>();
}

bool still_counted(const nlohmann::json& state, const CountedBoot& counted) {
  if (!state.is_object() || update::string_field(state, "pending_version") != counted.pending_version) return false;
  // An apply writes a fresh count of 0 and its own time, so a record it wrote never matches.
  auto it = state.find("boot_attempts");
  // The key must really be an integer: stored_boot_attempts alone would let a missing or malformed
  // count pass as 0.
  return it != state.end() && it->is_number_integer() && stored_boot_attempts(state) == counted.boot_attempts &&
         applied_at_of(state) == counted.applied_at;
}

std::optional<CountedBoot> run_boot_state_check(const std::optional<fs::path>& exe) {
  const std::vector<std::string> names{platform::kServerExeName, platform::kClientExeName};
  if (exe) {
    // Runs before the state is read, since settling a swap also works with the state file. A
    // discarded swap goes on to the normal check, whereas a completed or failed one ends it
    // without counting.
    switch (core::finish_interrupted_swap(exe->parent_path(), names, update::update_state_path())) {
      case core::SwapRecovery::completed:
        base::diag_log("WARN", "update state: an interrupted swap of the executables was completed");
        return std::nullopt;
      case core::SwapRecovery::discarded:
        base::diag_log("WARN", "update state: an unrecorded swap was discarded; the installed build stays");
        break;
      case core::SwapRecovery::failed:
        base::diag_log("WARN", "update state: an interrupted swap could not be completed");
        return std::nullopt;
      case core::SwapRecovery::nothing: break;
    }
  }
  const nlohmann::json state = update::read_update_state();
  auto pit = state.find("pending_version");
  if (pit == state.end() || !pit->is_string() || pit->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string pending = pit->get<std::string>();
  auto running_v = core::parse_version_triple(kVersion);
  auto pending_v = core::parse_version_triple(pending);

  // With 1.3.0 running, a pending 1.2.0 is stale; an equal or higher pending version goes on to be
  // counted.
  if (pending_v < running_v) {
    // While the file still names the pending update, the ".old" executables stay its way back.
    if (!store_state({{"pending_version", ""}, {"boot_attempts", 0}, {"stale_pending_cleared", pending}}))
      return std::nullopt;
    if (exe) {
      std::error_code ec;
      for (const auto& n : names) fs::remove(platform::old_exe_name(exe->parent_path() / n), ec);
    }
    base::diag_log("WARN", "update state: stale pending " + pending + " cleared; current " + kVersion + " is newer");
    return std::nullopt;
  }

  std::int64_t attempts = stored_boot_attempts(state);
  // The count stays at the maximum instead of overflowing.
  std::int64_t count = attempts == std::numeric_limits<std::int64_t>::max() ? attempts : attempts + 1;
  // An uncounted start is no evidence that the pending version runs: nothing to confirm.
  if (!store_state({{"boot_attempts", count}})) return std::nullopt;
  // `state` was read before the count was stored, but that patch touches boot_attempts alone, so
  // the apply time taken here still matches the file.
  const std::optional<CountedBoot> counted = CountedBoot{pending, count, applied_at_of(state)};
  // The first start of an update turns 0 into 1 and returns here. If nothing confirms it, the next
  // start turns 1 into 2 and goes on to the rollback, provided the previous server executable is
  // still there.
  if (count < 2 || !exe) return counted;
  const fs::path dir = exe->parent_path();
  if (!path_exists(platform::old_exe_name(dir / platform::kServerExeName))) return counted;
  auto rolled = core::roll_back_pending(dir, names, update::update_state_path());
  if (!rolled) {
    base::diag_log("WARN", "откат обновления не удался: нужен ручной разбор");
    return counted;
  }
  base::diag_log("WARN", "обновление " + pending + " откачено: " + core::ru_count(count, "неудачный запуск", "неудачных запуска", "неудачных запусков"));
  // This process still runs the version it rolled back from: it confirms nothing.
  return std::nullopt;
}

void archive_legacy_stores(const fs::path& data_dir) {
  // Taken once, so the files archived in one run share a stamp: specs.json becomes
  // legacy/specs.<stamp>.json.
  const std::string stamp = core::local_time_text("%Y%m%d-%H%M%S");
  for (const char* stem : {"specs", "handoffs", "nexus"}) {
    fs::path from = data_dir / (std::string(stem) + ".json");
    std::error_code ec;
    // A store that is absent or is not a regular file is skipped silently, so a start after a
    // successful archive has nothing to do.
    if (!fs::is_regular_file(from, ec)) continue;
    fs::path legacy = data_dir / "legacy";
    (void)core::ensure_dir(legacy);
    fs::path to = legacy / (std::string(stem) + "." + stamp + ".json");
    // Errors land in `ec` instead of being thrown: a failed move is logged and the loop goes on to
    // the next store.
    fs::rename(from, to, ec);
    if (!ec)
      base::diag_log("INFO", "legacy store archived: " + from.string() + " -> " + to.string());
    else
      base::diag_log("INFO", "legacy store archive failed " + from.string() + ": " + ec.message());
  }
}

}  // namespace qyx::app
