// The background programs of plugins: the table of running daemons, their start and stop, and
// the supervision that starts them with the server and restarts those that ask for it.
//
// A daemon outlives the server (its handle is released when serving ends); the pid file in the
// plugin's entry of the plugins folder, and the QYX_PLUGIN_DAEMON mark in the environment of
// every daemon process for a server that ended before writing it, let the next server stop it
// before starting it again, so there is one daemon per plugin across restarts.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/proc/process.hpp"
#include "plugins/manifest.hpp"

namespace qyx::plugins {

struct RunningDaemon {
  std::unique_ptr<proc::Child> child;
  std::chrono::steady_clock::time_point started;
};

// The process-wide table from plugin id to its running daemon; only under the lock below.
std::map<std::string, RunningDaemon>& plugin_daemons();
std::unique_lock<std::mutex> lock_plugin_daemons();

// The address daemons get as QYX_API_URL when the server's own environment does not set it:
// the one the server listens on, set once it is bound.
void set_plugin_daemon_api_url(std::string url);

// Stops the plugin's running daemon (as plugin_daemon_stop), then starts the daemon of the manifest in `dir`; its pid. Failures: "нет daemon",
// "daemon {id}: команда '{command}' запрещена", "daemon {id}: spawn {command}: {why}".
std::expected<std::uint32_t, std::string> plugin_daemon_start(const Manifest& m, const std::filesystem::path& dir);
// Ends the daemon of `id` (SIGTERM to its group, at most 3 s, then SIGKILL to its tree) and
// audits it: the registered one, else one no handle here holds (an earlier server's, found by
// its pid file or the QYX_PLUGIN_DAEMON mark every daemon carries); nothing when there is none.
void plugin_daemon_stop(std::string_view id);
// Lets every registered daemon run on without a handle here: for the end of serving.
void release_plugin_daemons();

struct SupervisorTiming {
  std::chrono::milliseconds period{5000};
  // Exits within `quick` of their start, `quick_limit` times in a row, make the next start wait
  // `backoff_first`, doubling up to `backoff_max`; a longer run ends the row, and a run of
  // `steady` also starts the doubling afresh.
  std::chrono::milliseconds quick{10000};
  int quick_limit = 5;
  std::chrono::milliseconds backoff_first{10000};
  std::chrono::milliseconds backoff_max{300000};
  std::chrono::milliseconds steady{60000};
};
// The timing of the server: the defaults, or QYX_PLUGIN_DAEMON_PERIOD_MS and
// QYX_PLUGIN_DAEMON_BACKOFF_MS (the first back-off) when set to a positive number.
SupervisorTiming supervisor_timing_from_env();

// What the supervision remembers of each plugin between its checks.
struct DaemonBackoff {
  int quick_exits = 0;
  std::chrono::milliseconds gap{0};
  std::optional<std::chrono::steady_clock::time_point> due;  // a restart waiting for its gap
};
using SupervisorState = std::map<std::string, DaemonBackoff>;

// One check: the daemons that ended leave the table, and those that ask for it start again
// (or wait for their back-off).
void supervise_pass(SupervisorState& state, const SupervisorTiming& timing);

// Starts every enabled plugin's daemon, then checks every period until `stop` is raised and
// restarts the daemons that ended and ask for it.
void supervise_plugin_daemons(std::stop_token stop, const SupervisorTiming& timing = {});

}  // namespace qyx::plugins
