#include "app/server_check.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

#include "app/client_log.hpp"
#include "app/startup_config.hpp"
#include "common/core/exe_swap.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/core/version.hpp"
#include "common/platform/listeners.hpp"
#include "common/platform/paths.hpp"
#include "common/platform/ports_file.hpp"
#include "common/proc/process.hpp"
#include "qyx_version.hpp"
#include "ui_server/client_env.hpp"
#include "ui_server/raw_http.hpp"

namespace qyx::client::app {

namespace fs = std::filesystem;

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// Ends every qyx-server that listens on the host's port (each listening socket is looked at in
// turn, so one that the first kill freed is not hit again), then records the outcome.
void stop_listening_server(const std::string& host, const EnsureOptions& opts) {
  auto port = ui_server::parse_port_suffix(host);
  if (!port) return;
  for (unsigned long inode : platform::listening_socket_inodes(*port)) {
    auto pid = platform::socket_owner(inode);
    if (!pid || !core::contains(platform::process_name(*pid), "qyx-server")) continue;
    platform::kill_process(*pid);
    std::this_thread::sleep_for(opts.kill_pause);
  }
  const bool up_after = ui_server::tcp_connects(host);
  (void)core::write_atomic(opts.temp_dir / "qyx_ensure.log",
                           "killed port " + std::to_string(*port) + " up_after=" + flag(up_after) + "\n", 0644);
}

// Starts qyx-server and waits until it answers as current, or exits, or the wait ends; whether
// it answered.
bool start_server_process(const std::string& host, const EnsureOptions& opts) {
  const fs::path exe = opts.exe_dir / "qyx-server";
  std::error_code ec;
  if (opts.exe_dir.empty() || !fs::is_regular_file(exe, ec)) return false;
  proc::SpawnOptions so;
  so.argv = {exe.string()};
  auto env = proc::current_environment();
  if (auto port = ui_server::parse_port_suffix(host)) env["QYX_PORT"] = std::to_string(*port);
  env["QYX_BIND"] = "127.0.0.1";
  env["QYX_CLIENT_PID"] = std::to_string(::getpid());
  env["QYX_DIAG_LOG"] = opts.diag_log.string();
  so.env = std::move(env);
  so.in = proc::Io::Null;
  (void)core::ensure_dir(opts.diag_log.parent_path());
  // Appended, not piped: the server writes on after this client has gone.
  if (core::append_file(opts.diag_log, "")) so.append_output = opts.diag_log;
  else so.out = so.err = proc::Io::Inherit;
  so.new_session = true;
  auto pid = proc::spawn_detached(so);
  write_client_log("INFO", "SERVER_SPAWN exe=" + exe.string() + " ok=" + flag(pid.has_value()) +
                               " log=" + opts.diag_log.string());
  const auto deadline = std::chrono::steady_clock::now() + opts.ready_limit;
  bool ready = false;
  for (int i = 0; pid && i < opts.ready_attempts && std::chrono::steady_clock::now() < deadline; ++i) {
    if ((ready = probe_server_caps(host))) break;
    // A server that has exited will not answer: the wait ends at once (the detached program's
    // parent is the system's reaper, so an exited one is gone, not a zombie of ours).
    if (::kill(*pid, 0) != 0 && errno == ESRCH) break;
    std::this_thread::sleep_for(opts.ready_pause);
  }
  if (!ready) ready = probe_server_caps(host);
  write_client_log("INFO", std::string("SERVER_READY modern=") + flag(ready));
  return ready;
}

// The text at `key` of update-state.json; empty when missing or not text.
std::string state_text(const fs::path& state_path, const char* key) {
  const auto state = core::read_state_file(state_path);
  auto it = state.find(key);
  return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The starts of a pending update: a second one, then the rollback and the previous server.
void start_with_rollback(const std::string& host, const EnsureOptions& opts) {
  if (start_server_process(host, opts)) return;
  const fs::path state_path = update_state_file(opts);
  const std::string pending = state_text(state_path, "pending_version");
  if (pending.empty()) return;
  write_client_log("WARN", "SERVER_UPDATE pending=" + pending + " did not start; starting it once more");
  if (start_server_process(host, opts)) return;
  const std::string still = state_text(state_path, "pending_version");
  if (still == pending) {
    auto rolled = core::roll_back_pending(opts.exe_dir, {"qyx-server", "qyx-client"}, state_path);
    if (!rolled) {
      write_client_log("ERROR", "SERVER_ROLLBACK pending=" + pending + " failed: " + rolled.error());
      return;
    }
    write_client_log("WARN", "SERVER_ROLLBACK from=" + pending + ": the new server did not start twice");
  } else if (state_text(state_path, "rolled_back_from") != pending) {
    return;  // confirmed or changed meanwhile: nothing of ours to undo
  }
  start_server_process(host, opts);
}

}  // namespace

fs::path update_state_file(const EnsureOptions& opts) {
  const fs::path home = opts.home_dir.empty() ? platform::program_home_dir(opts.exe_dir) : opts.home_dir;
  return home / "update-state.json";
}

void stop_local_server(const std::string& server_url, const EnsureOptions& opts) {
  const std::string host = server_host(server_url);
  if (host_is_local(host)) stop_listening_server(host, opts);
}

void keep_pending_server(const std::string& server_url, const EnsureOptions& opts) {
  const std::string host = server_host(server_url);
  if (!host_is_local(host)) return;
  const fs::path state_path = update_state_file(opts);
  const std::string pending = state_text(state_path, "pending_version");
  if (pending.empty()) return;
  for (int deaths = 0; deaths < kPendingServerRestarts;) {
    std::this_thread::sleep_for(opts.watch_pause);
    const std::string now_pending = state_text(state_path, "pending_version");
    const bool rolled = state_text(state_path, "rolled_back_from") == pending;
    // Confirmed, or replaced by another apply: the release runs, nothing of ours to watch.
    if (now_pending != pending && !rolled) return;
    if (ui_server::tcp_connects(host)) continue;
    ++deaths;
    write_client_log("WARN", "SERVER_DIED pending=" + pending + " deaths=" + std::to_string(deaths) +
                                 (rolled ? " (rolled back)" : ""));
    // The second death of the release that is still pending: the previous pair goes back.
    if (!rolled && deaths >= 2) {
      auto back = core::roll_back_pending(opts.exe_dir, {"qyx-server", "qyx-client"}, state_path);
      if (back)
        write_client_log("WARN", "SERVER_ROLLBACK from=" + pending + ": the new server died twice");
      else
        write_client_log("ERROR", "SERVER_ROLLBACK pending=" + pending + " failed: " + back.error());
    }
    const bool old_build = rolled || state_text(state_path, "rolled_back_from") == pending;
    if (start_server_process(host, opts) && old_build) return;  // the previous server runs again
  }
}

bool ping_is_current(std::string_view body) {
  auto v = core::parse_json(body);
  if (!v || !v->is_object()) return false;
  auto caps = v->find("caps");
  if (caps == v->end() || !caps->is_object()) return false;
  auto te = caps->find("tool_events");
  if (te == caps->end() || !te->is_boolean() || !te->get<bool>()) return false;
  auto ver = v->find("version");
  if (ver == v->end() || !ver->is_string() || ver->get_ref<const std::string&>().empty()) return false;
  return core::parse_version_triple(ver->get_ref<const std::string&>()) >= core::parse_version_triple(kVersion);
}

bool probe_server_caps(std::string_view host_port) {
  auto body = ui_server::http_get_raw(host_port, "/api/ping");
  return body && ping_is_current(*body);
}

EnsureOptions default_ensure_options() {
  EnsureOptions o;
  if (auto exe = platform::exe_path(); exe && exe->has_parent_path()) o.exe_dir = exe->parent_path();
  std::error_code ec;
  o.temp_dir = fs::temp_directory_path(ec);  // $TMPDIR, else the system's
  if (ec) o.temp_dir = "/tmp";
  o.diag_log = user_documents_dir() / "qyx_agent.log";
  return o;
}

void ensure_server(const std::string& server_url, const EnsureOptions& opts) {
  const std::string host = server_host(server_url);
  if (!host_is_local(host)) return;
  const bool up = ui_server::tcp_connects(host);
  const bool modern = up && probe_server_caps(host);
  write_client_log("INFO", "SERVER_PROBE host=" + host + " up=" + flag(up) + " modern=" + flag(modern));
  if (up && modern) return;
  if (up) stop_listening_server(host, opts);
  start_with_rollback(host, opts);
}

}  // namespace qyx::client::app
