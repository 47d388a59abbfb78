#include "services/index_watchdog.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "base/diag_log.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/rt/blocking_pool.hpp"
#include "common/rt/pause.hpp"
#include "common/rt/stop_group.hpp"
#include "context/project_path.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_freshness.hpp"
#include "store/chat_lists.hpp"
#include "tier2/index_ops.hpp"

namespace qyx::services {
namespace fs = std::filesystem;
using nlohmann::json;

std::uint64_t env_u64_or(const char* name, std::uint64_t def) {
  auto v = core::env_get(name);
  if (!v) return def;
  return core::parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max()).value_or(def);
}

std::chrono::seconds index_watchdog_interval() {
  return std::chrono::seconds(std::clamp<std::uint64_t>(env_u64_or("QYX_INDEX_WATCHDOG_SECS", 300), 30, 86400));
}

std::uint64_t index_stale_secs() { return std::max<std::uint64_t>(env_u64_or("QYX_INDEX_STALE_SECS", 21600), 60); }

namespace {

// A drive root ("C:\") when the folder starts with one, else the whole folder.
std::string drive_root(const std::string& folder) {
  const std::string t(core::trim_unicode(folder));
  if (t.size() > 3 && t[1] == ':') return t.substr(0, 3);
  return t;
}

std::uint64_t count_of(const json& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Whole seconds from `then` to `now`, rounded toward zero; 0 when `then` is later.
std::int64_t age_secs(core::UtcTime then, core::UtcTime now) {
  std::int64_t secs = now.seconds - then.seconds;
  if (now.nanos < then.nanos) --secs;
  return std::max<std::int64_t>(secs, 0);
}

// `indexed_at`: the index's time from its health report, when it has one.
bool needs_rebuild(const std::string& folder, const core::UtcTime& now, std::string& indexed_at) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(fs::path(folder) / ".qyx", ec))) return true;
  const json health = tier2::index_ops().check_index_health(folder);
  if (!health.is_object()) return true;
  auto ok = health.find("ok");
  if (ok == health.end() || !ok->is_boolean() || !ok->get<bool>()) return true;
  auto at = health.find("indexed_at");
  if (at == health.end() || !at->is_string()) return true;
  indexed_at = at->get<std::string>();
  auto then = core::parse_rfc3339(at->get_ref<const std::string&>());
  if (!then) return true;
  if (static_cast<std::uint64_t>(age_secs(*then, now)) <= index_stale_secs()) return false;
  // A build that found nothing changed keeps the index's time: it counts as of that moment.
  const auto at_now = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(now.seconds) + std::chrono::nanoseconds(now.nanos)));
  const auto confirmed = index::secs_since_index_confirmed(folder, at->get_ref<const std::string&>(), at_now);
  return !confirmed || *confirmed > index_stale_secs();
}

}  // namespace

std::expected<WatchdogCounts, std::string> index_watchdog_pass(store::ChatStore& store, const WatchdogPassEnv& env,
                                                               std::stop_token stop) {
  auto chats = store::list_chats(store);
  if (!chats) return std::unexpected(chats.error().message);
  WatchdogCounts n;
  std::set<std::string> seen;
  const bool network_ok = core::env_equals("QYX_INDEX_NETWORK", "1");
  for (const auto& chat : *chats) {
    if (stop.stop_requested()) break;
    const std::string path(core::trim_unicode(chat.project_path));
    if (path.empty()) continue;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) continue;
    const std::string folder = context::resolve_project_path(path);
    if (!seen.insert(folder).second) continue;
    if (!network_ok && platform::is_network_path(drive_root(folder), env.mountinfo)) {
      ++n.network_skipped;
      base::diag_log("INFO", "index watchdog: skipped network project " + folder);
      continue;
    }
    ++n.checked;
    std::string indexed_at;
    if (!needs_rebuild(folder, env.now.value_or(core::utc_now()), indexed_at)) {
      // A sound index is kept current the cheap way: the marker's files, a build only when a
      // folder's time changed, else a slice of the sweep of the files' stamps (which confirms
      // it, so the full rebuild after the stale limit is needed only when nothing confirms).
      (void)index::refresh_index_if_due(folder, indexed_at);
      continue;
    }
    auto built = tier2::index_ops().build_index(folder, false);
    if (!built) {
      ++n.errors;
      base::diag_log("WARN", "index watchdog: build failed " + folder + ": " + built.error());
      continue;
    }
    ++n.rebuilt;
    base::diag_log("INFO", "index watchdog: rebuilt " + folder + " files=" + std::to_string(count_of(*built, "files")) +
                               " chunks=" + std::to_string(count_of(*built, "chunks")));
  }
  if (n.checked != 0 || n.network_skipped != 0)
    base::diag_log("INFO", "index watchdog: checked=" + std::to_string(n.checked) + " rebuilt=" +
                               std::to_string(n.rebuilt) + " errors=" + std::to_string(n.errors) +
                               " network_skipped=" + std::to_string(n.network_skipped));
  return n;
}

void index_watchdog_loop(const store::ChatStorePtr& store, std::stop_token stop, const WatchdogTiming& timing) {
  const std::chrono::milliseconds interval = timing.interval.value_or(index_watchdog_interval());
  if (!rt::pause_for(timing.first_delay, stop)) return;
  do {
    // On the blocking pool, so index builds never hold a thread the server needs elsewhere;
    // the handle's stop (raised when this loop is stopped) ends the pass between projects.
    auto task = rt::spawn_blocking(
        [store, env = timing.env](std::stop_token st) -> std::expected<WatchdogCounts, std::string> {
          try {
            return index_watchdog_pass(*store, env, st);
          } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
          }
        });
    std::optional<std::expected<WatchdogCounts, std::string>> out;
    task.wait(out, stop);
    if (stop.stop_requested()) return;
    std::string failure;
    if (!out)
      failure = task.start_error() ? *task.start_error() : std::string("pass ended without a result");
    else if (!*out)
      failure = out->error();
    if (!failure.empty()) base::diag_log("WARN", "index watchdog join failed: " + failure);
  } while (rt::pause_for(interval, stop));
}

void spawn_index_watchdog(store::ChatStorePtr store, rt::StopGroup& owner, WatchdogTiming timing) {
  // A thread that cannot be started leaves the indexes to their other builders.
  (void)owner.spawn([store = std::move(store), timing = std::move(timing)](std::stop_token stop) {
    index_watchdog_loop(store, std::move(stop), timing);
  });
}

}  // namespace qyx::services
