/*
 * Does the work that start-up leaves to background threads: a price fetch, an embedding warm-up,
 * and a long-lived loop that settles a pending update and then looks for new ones. The loop
 * carries the record counted at boot through confirmation_awaits_client and
 * confirm_pending_update; both compare it with the state file as it is at that moment, so a record
 * replaced in the meantime is left alone. The cycle of check, log line and wait starts after that.
 */
#include "app/background_tasks.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/diag_log.hpp"
#include "base/version.hpp"
#include "common/core/client_boot.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"
#include "common/platform/swap_names.hpp"
#include "common/rt/detached_thread.hpp"
#include "common/rt/pause.hpp"
#include "common/rt/stop_group.hpp"
#include "embed/embed_client.hpp"
#include "llm/pricing.hpp"
#include "update/update_check.hpp"
#include "update/update_state.hpp"

namespace qyx::app {

using nlohmann::json;

namespace {

// Long division, one digit per round: `divisor` is the place value of the first digit after the
// point, so callers pass a tenth of the unit. 1203400000 ns arrives as 1, 203400000 and 100000000
// and yields the digits 2, 0, 3, 4, hence 1.2034s. Stopping at a zero remainder drops trailing
// zeros but keeps inner ones.
void append_decimal(std::string& out, std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor,
                    const char* unit) {
  out += std::to_string(integer);
  if (fraction > 0) {
    out += '.';
    while (fraction > 0 && divisor > 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
}

// A thread that cannot be started leaves its task undone; the server goes on without it.
void detach(std::function<void()> f) { (void)rt::start_detached_thread(std::move(f)); }

}  // namespace

std::uint64_t update_interval_secs() {
  auto raw = core::env_get("QYX_UPDATE_INTERVAL_SECS");
  if (!raw) return kDefaultUpdateIntervalSecs;
  auto v = core::parse_unsigned(*raw, ~std::uint64_t{0}, /*allow_plus=*/true);
  // Too small a value falls back to the default rather than being raised to the minimum: 5 gives
  // 600, while 2000000000 is cut to 946080000.
  if (!v || *v < kMinUpdateIntervalSecs) return kDefaultUpdateIntervalSecs;
  return std::min(*v, kMaxUpdateIntervalSecs);
}

std::string format_duration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kSec = 1'000'000'000, kMs = 1'000'000, kUs = 1'000;
  // A negative duration counts as zero and prints as 0ns, which keeps the cast to unsigned from
  // wrapping.
  const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  std::string out;
  if (ns >= kSec)
    append_decimal(out, ns / kSec, ns % kSec, kSec / 10, "s");
  else if (ns >= kMs)
    append_decimal(out, ns / kMs, ns % kMs, kMs / 10, "ms");
  else if (ns >= kUs)
    append_decimal(out, ns / kUs, ns % kUs, kUs / 10, "\u00b5s");
  else
    append_decimal(out, ns, 0, 1, "ns");
  return out;
}

void run_pricing_refresh() {
  if (!llm::load_prices().updated_at.empty()) return;
  // On success the fetch has stored the prices; a failure keeps the defaults until a later start
  // or an explicit refresh.
  (void)llm::fetch_provider_pricing();
}

namespace {

// An unknown executable path or a failed lookup counts as no client, so confirmation then does not
// wait for one.
bool client_beside(const std::optional<std::filesystem::path>& exe) {
  std::error_code ec;
  return exe && std::filesystem::exists(exe->parent_path() / platform::kClientExeName, ec);
}

}  // namespace

// Also false once the file holds another record, which ends the caller's wait;
// confirm_pending_update then makes the same comparison and declines.
bool confirmation_awaits_client(const std::optional<std::filesystem::path>& exe, const std::optional<CountedBoot>& counted) {
  if (!counted || counted->pending_version.empty() || !client_beside(exe)) return false;
  const json state = update::read_update_state();
  return still_counted(state, *counted) && !core::client_started_for(state);
}

bool confirm_pending_update(const std::optional<std::filesystem::path>& exe, const std::optional<CountedBoot>& counted) {
  if (!counted) return false;
  bool pending = false;
  const bool needs_client = client_beside(exe);
  // The record is compared inside the change itself, on the state about to be modified, because it
  // may have been replaced since the last poll. `pending` tells a change that was made from one
  // the callback declined, as both can come back without an error.
  auto r = update::change_update_state([&](json& state) {
    if (counted->pending_version.empty() || !still_counted(state, *counted)) return false;
    // The release's client has not started yet: its ".old" copy may still be the way back.
    if (needs_client && !core::client_started_for(state)) return false;
    state.erase("client_boot");
    state["pending_version"] = "";
    state["boot_attempts"] = 0;
    state["confirmed_version"] = kVersion;
    pending = true;
    return true;
  });
  // The ".old" executables are the way back while the state still names a pending update.
  if (!r) {
    base::diag_log("WARN", "update confirm: update-state.json not written, previous executables kept: " + r.error());
    return false;
  }
  if (!pending) return false;
  if (exe) {
    std::error_code ec;
    // Removal comes after the state is stored, and its errors are ignored: a leftover copy does
    // not undo the confirmation.
    for (const char* name : {platform::kServerExeName, platform::kClientExeName})
      std::filesystem::remove(platform::old_exe_name(exe->parent_path() / name), ec);
  }
  return true;
}

void log_update_check(const json& result) {
  if (!result.is_object()) return;
  // A missing key or a value that is not a string gives the fallback, so a result without a usable
  // status matches neither branch below and logs nothing.
  const auto text = [&](const char* key, const char* fallback) {
    auto it = result.find(key);
    return it != result.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  const std::string status = text("status", "");
  if (status == "up_to_date")
    base::diag_log("INFO", "update check: up to date");
  else if (status == "ready_to_install")
    base::diag_log("INFO", "update downloaded: " + text("version", "?") + "; waiting for explicit OK in UI");
}

void run_update_confirm_task(std::stop_token stop, std::optional<CountedBoot> counted, UpdateTaskHooks hooks) {
  if (!hooks.check) hooks.check = [stop] { return update::check_and_stage_update(stop); };
  if (!hooks.wait) hooks.wait = [stop](std::chrono::seconds d) { return rt::pause_for(d, stop); };
  if (!hooks.exe) hooks.exe = platform::exe_path;

  if (!hooks.wait(kUpdateInitialDelay) || stop.stop_requested()) return;
  const auto exe = hooks.exe();
  // Ends when the client has started or the record no longer matches. Until then the task stays
  // here, so no update check runs before the confirmation is settled.
  while (confirmation_awaits_client(exe, counted))
    if (!hooks.wait(kClientStartPoll) || stop.stop_requested()) return;
  confirm_pending_update(exe, counted);
  while (!stop.stop_requested()) {
    log_update_check(hooks.check());
    // Read afresh before every wait, so a changed interval counts from the next one.
    const auto interval = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(update_interval_secs()));
    if (!hooks.wait(interval)) return;
  }
}

void run_embed_warmup(const Embedder& embed, const MonotonicClock& clock) {
  const MonotonicClock now = clock ? clock : MonotonicClock(std::chrono::steady_clock::now);
  const auto started = now();
  auto r = embed ? embed({"warmup"}) : embed::embed_via_worker({"warmup"});
  if (!r) {
    base::diag_log("WARN", "embedding warmup failed: " + r.error());
    return;
  }
  // The dimension is the length of the first vector; an empty answer is logged as dim=0 rather
  // than read out of bounds.
  const std::size_t dim = r->empty() ? 0 : r->front().size();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - started);
  base::diag_log("INFO", "embedding warmup ok: dim=" + std::to_string(dim) + " in " + format_duration(elapsed));
}

void spawn_pricing_refresh() {
  detach([] { run_pricing_refresh(); });
}

void spawn_update_confirm(rt::StopGroup& owner, std::optional<CountedBoot> counted) {
  (void)owner.spawn([counted = std::move(counted)](std::stop_token stop) {
    // The captured record is const inside this lambda, so the task receives its own copy.
    run_update_confirm_task(std::move(stop), counted);
  });
}

void spawn_embed_warmup() {
  detach([] { run_embed_warmup(); });
}

}  // namespace qyx::app
