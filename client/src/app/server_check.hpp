// Making sure a current server runs on this machine before the window opens: probe its ping,
// end an outdated qyx-server that holds the port, start qyx-server from the client's folder and
// wait until it answers as current. A server anywhere else is left alone.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::client::app {

// Whether the ping answer's body is a current server's: "caps"."tool_events" true and a
// non-empty "version" not older than this build.
bool ping_is_current(std::string_view body);
// GET /api/ping on "host:port" and ping_is_current on its body; false on any problem.
bool probe_server_caps(std::string_view host_port);

struct EnsureOptions {
  std::filesystem::path exe_dir;      // where qyx-server is looked for
  std::filesystem::path home_dir;     // holds update-state.json (empty: the program home of exe_dir)
  std::filesystem::path temp_dir;     // holds qyx_ensure.log
  std::filesystem::path diag_log;     // the server's output and QYX_DIAG_LOG
  int ready_attempts = 80;
  std::chrono::milliseconds ready_pause{200};
  std::chrono::milliseconds ready_limit{30000};  // the whole readiness wait
  std::chrono::milliseconds kill_pause{600};
  std::chrono::milliseconds watch_pause{1000};  // keep_pending_server's look at the server
};
// The options of a real start: the executable's folder, $TMPDIR or the system's, Documents.
EnsureOptions default_ensure_options();

// Probes, replaces and starts as needed, writing the SERVER_ lines; never fails. While an
// update awaits its confirming start (update-state.json names a pending version), a server that
// exits or does not answer within the readiness wait is started once more, and when that start
// fails too the kept previous executables are put back (the rollback the server itself does, with
// the same record) and the previous server is started. A server that rolled itself back during
// the second start is started once more as well.
void ensure_server(const std::string& server_url, const EnsureOptions& opts);

// update-state.json of the program home (`home_dir`, else that of `exe_dir`).
std::filesystem::path update_state_file(const EnsureOptions& opts);
// Ends the qyx-server that listens on the local server address; nothing for another machine's.
void stop_local_server(const std::string& server_url, const EnsureOptions& opts);

inline constexpr int kPendingServerRestarts = 4;
// Runs while a release awaits its confirmation (update-state.json names the pending version it
// found at the start): a local server that stops answering is started again; at its second death
// while still pending the previous pair is put back (rolled_back_from names the release, which
// the page shows), and once the previous server runs again the watch ends. It ends as well when
// the release is confirmed or replaced, or after kPendingServerRestarts deaths.
void keep_pending_server(const std::string& server_url, const EnsureOptions& opts);

}  // namespace qyx::client::app
