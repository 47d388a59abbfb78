// The three tasks the start-up hands to the background: the one-time price refresh, the update
// confirmation followed by the periodic update check, and the embedding warm-up. None of them
// touches the shared state or can end the server; every failure is logged or dropped.
//
// The run_* functions do the work on the calling thread, with their outside parts (the update
// check, the waits, the embedder, the clock) replaceable for tests; the spawn_* functions start
// them on threads of their own and return at once. The update task, the one that runs for the
// life of the server, belongs to the server's stop group and ends when the server stops.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/boot_state.hpp"

namespace qyx::rt {
class StopGroup;
}

namespace qyx::app {

inline constexpr std::chrono::seconds kUpdateInitialDelay{5};
inline constexpr std::uint64_t kDefaultUpdateIntervalSecs = 600;
inline constexpr std::uint64_t kMinUpdateIntervalSecs = 10;
inline constexpr std::uint64_t kMaxUpdateIntervalSecs = 946'080'000;  // 30 years

// QYX_UPDATE_INTERVAL_SECS: an unsigned decimal (one leading "+" allowed, nothing trimmed) from
// 10 up, capped at 30 years; anything else gives 600.
std::uint64_t update_interval_secs();

// Rust's notation of a duration: 1.2034s, 850.5ms, 12.5µs, 7ns; trailing zeros dropped.
std::string format_duration(std::chrono::nanoseconds d);

// Fetches the provider's prices once, unless stored prices carry a fetch time. Silent.
void run_pricing_refresh();

// When update-state.json still holds the pending record `counted` that this process's boot check
// counted: clears it, resets boot_attempts, records the running version as confirmed (other keys
// kept), then removes the server's and the client's ".old" executables beside `exe`. Returns
// whether it confirmed. Without a counted record, or when the file now holds another pending
// record (an apply in this process wrote it, so that version never ran), nothing changes. When
// the state cannot be written nothing is confirmed: one WARN line, and the ".old" executables stay.
// Nor while a qyx-client beside `exe` has not started for the record (the client's part).
bool confirm_pending_update(const std::optional<std::filesystem::path>& exe, const std::optional<CountedBoot>& counted);

// Whether the confirmation of `counted` waits for the release's client: a qyx-client lies beside
// `exe` and no client of the pending record has started yet (core::client_started_for). A
// release is confirmed, and its ".old" executables removed, only once both programs have started.
bool confirmation_awaits_client(const std::optional<std::filesystem::path>& exe, const std::optional<CountedBoot>& counted);
inline constexpr std::chrono::seconds kClientStartPoll{1};

// The log line of one update check's result, if its status calls for one.
void log_update_check(const nlohmann::json& result);

struct UpdateTaskHooks {
  // One update check; empty: update::check_and_stage_update.
  std::function<nlohmann::json()> check;
  // Waits the given time; false ends the task. Empty: a pause that `stop` cuts short.
  std::function<bool(std::chrono::seconds)> wait;
  // The running executable; empty: platform::exe_path.
  std::function<std::optional<std::filesystem::path>()> exe;
};

// Initial delay, confirmation of `counted` (once its client has started: looked at every
// kClientStartPoll), then check and wait for as long as no stop is requested.
void run_update_confirm_task(std::stop_token stop, std::optional<CountedBoot> counted, UpdateTaskHooks hooks = {});

using Embedder = std::function<std::expected<std::vector<std::vector<float>>, std::string>(
    const std::vector<std::string>& texts)>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Embeds ["warmup"] once and logs the outcome; empty arguments: embed::embed_via_worker and the
// steady clock.
void run_embed_warmup(const Embedder& embed = {}, const MonotonicClock& clock = {});

// Each starts its task on a thread of its own and returns at once; a thread that cannot be
// started leaves its task undone.
void spawn_pricing_refresh();
// run_update_confirm_task with the stop token of `owner`.
void spawn_update_confirm(rt::StopGroup& owner, std::optional<CountedBoot> counted);
void spawn_embed_warmup();

}  // namespace qyx::app
