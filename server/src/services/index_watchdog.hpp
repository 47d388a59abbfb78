// The index watchdog: a background loop that rebuilds the code indexes of the chats' projects
// when they are missing, unhealthy or older than a limit, keeps a sound one current through one
// refresh run (index_freshness) on each pass, and leaves network mounts alone.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "common/core/time.hpp"
#include "common/platform/mounts.hpp"
#include "store/chat_store.hpp"

namespace qyx::rt {
class StopGroup;
}

namespace qyx::services {

// The variable as an unsigned 64-bit decimal with at most one leading "+", nothing trimmed; the
// default when it is unset, not valid text, empty, holds any other character or overflows.
std::uint64_t env_u64_or(const char* name, std::uint64_t def);

// QYX_INDEX_WATCHDOG_SECS (300), clamped to 30..86400.
std::chrono::seconds index_watchdog_interval();
// QYX_INDEX_STALE_SECS (21600), at least 60.
std::uint64_t index_stale_secs();

struct WatchdogCounts {
  std::uint64_t checked = 0;
  std::uint64_t rebuilt = 0;
  std::uint64_t errors = 0;
  std::uint64_t network_skipped = 0;
};

struct WatchdogPassEnv {
  std::filesystem::path mountinfo = platform::kSelfMountInfo;
  // The clock an index's age is measured against; empty: the wall clock.
  std::optional<core::UtcTime> now;
};

// One pass over the chats' projects: each project folder once, rebuilt when needed, with a log
// line per rebuild, failure and network skip, and a summary when any project was met. A raised
// `stop` ends it before the next project. The chat store's failure is the error.
std::expected<WatchdogCounts, std::string> index_watchdog_pass(store::ChatStore& store, const WatchdogPassEnv& env = {},
                                                               std::stop_token stop = {});

struct WatchdogTiming {
  std::chrono::milliseconds first_delay = std::chrono::seconds(45);
  // Between the end of a pass and the next; empty: index_watchdog_interval(), read at the start.
  std::optional<std::chrono::milliseconds> interval;
  WatchdogPassEnv env;
};

// The first delay, then passes on the blocking pool with the interval between them, until
// `stop` is raised.
void index_watchdog_loop(const store::ChatStorePtr& store, std::stop_token stop, const WatchdogTiming& timing = {});

// Starts index_watchdog_loop on a thread of `owner`, whose stop ends it; returns at once.
void spawn_index_watchdog(store::ChatStorePtr store, rt::StopGroup& owner, WatchdogTiming timing = {});

}  // namespace qyx::services
