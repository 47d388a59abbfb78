#include "plugins/daemons.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/redact.hpp"
#include "common/core/redact_json.hpp"
#include "common/core/strings.hpp"
#include "common/proc/proc_stat.hpp"
#include "common/rt/pause.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "plugins/plugin_utils.hpp"

namespace qyx::plugins {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStopWait = std::chrono::seconds(3);
constexpr std::string_view kDaemonMark = "QYX_PLUGIN_DAEMON";

std::mutex g_table_mu;
std::mutex g_url_mu;
std::string g_api_url;

// One lock per plugin, held by a start from its stop to its registration, so two starts of one
// plugin cannot both spawn.
std::mutex& start_lock(const std::string& id) {
  static std::mutex mu;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lk(mu);
  auto& slot = (*locks)[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

fs::path pid_file(std::string_view id) { return plugins_dir() / std::string(id) / ".daemon.pid"; }

void remove_pid_file(std::string_view id) {
  std::error_code ec;
  fs::remove(pid_file(id), ec);
}

void write_pid_file(std::string_view id, pid_t pid) {
  const auto start = proc::process_start_time(pid);
  if (!start) return;  // ended already: nothing to stop later
  std::error_code ec;
  fs::create_directories(pid_file(id).parent_path(), ec);
  (void)core::write_atomic(pid_file(id), std::to_string(pid) + " " + std::to_string(*start) + "\n");
}

// The mark every daemon of `id` and everything it starts carry in their environment, set after
// the manifest's own variables so that none can change it: it finds a daemon whatever started
// it, also one whose server ended before it could record the pid file.
std::string daemon_mark_value(std::string_view id) { return (plugins_dir() / std::string(id)).string(); }
std::string daemon_mark(std::string_view id) { return std::string(kDaemonMark) + "=" + daemon_mark_value(id); }

// Waits until every process of `procs` is gone, at most `limit`.
bool wait_gone(const std::vector<proc::MarkedProcess>& procs, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const bool any = std::any_of(procs.begin(), procs.end(),
                                 [](const auto& p) { return proc::process_start_time(p.pid) == p.start; });
    if (!any) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The daemon processes of `id` that no handle here holds: the one of the pid file (an earlier
// server's: daemons outlive their server) and every process with the daemon's mark.
// Outside the table's lock: the caller holds the plugin's start lock, which is enough. Ended like a
// registered one, SIGTERM then SIGKILL after the 3 s bound, and audited when `audit`.
void stop_unregistered(const std::string& id, bool audit) {
  std::vector<proc::MarkedProcess> procs = proc::processes_with_env(daemon_mark(id));
  std::ifstream in(pid_file(id));
  long long pid = 0;
  unsigned long long start = 0;
  if (in >> pid >> start && pid > 1 && pid <= 0x7fffffff && proc::process_start_time(static_cast<pid_t>(pid)) == start &&
      std::none_of(procs.begin(), procs.end(), [&](const auto& p) { return p.pid == pid; }))
    procs.push_back({static_cast<pid_t>(pid), 0, start});
  in.close();
  // The daemon itself first, for the audit: a process whose parent carries no mark.
  std::stable_partition(procs.begin(), procs.end(), [&](const proc::MarkedProcess& p) {
    return p.pid == pid || std::none_of(procs.begin(), procs.end(), [&](const auto& q) { return q.pid == p.ppid; });
  });
  remove_pid_file(id);
  if (procs.empty()) return;
  for (const auto& p : procs) proc::signal_group_if_same(p.pid, p.start, SIGTERM);
  if (!wait_gone(procs, kStopWait)) {
    for (const auto& p : procs) proc::signal_group_if_same(p.pid, p.start, SIGKILL);
    wait_gone(procs, std::chrono::seconds(1));
  }
  if (audit) append_plugin_audit("daemon_stop", id, "pid=" + std::to_string(procs.front().pid) + ", unregistered");
}

// Under the plugin's start lock, so that no start of it is between its spawn and its
// registration: every marked process then belongs to no handle here.
void stop_daemon_locked(const std::string& id) {
  bool registered = false;
  {
    auto lk = lock_plugin_daemons();
    auto it = plugin_daemons().find(id);
    if (it != plugin_daemons().end()) {
      registered = true;
      std::unique_ptr<proc::Child> child = std::move(it->second.child);
      plugin_daemons().erase(it);
      child->kill_tree(SIGTERM);
      if (!child->wait_for(kStopWait)) child->kill_tree(SIGKILL);
      append_plugin_audit("daemon_stop", id, "");
      remove_pid_file(id);
      child.reset();
    }
  }
  // Also what the tree kill cannot reach (a process the daemon started that left its tree),
  // under the one audit line of the stop.
  stop_unregistered(id, !registered);
}

std::string api_url() {
  if (auto v = core::env_get("QYX_API_URL")) return *v;
  std::lock_guard lk(g_url_mu);
  return g_api_url.empty() ? std::string("http://127.0.0.1:47806") : g_api_url;
}

// The output goes to daemon.log when it can be opened; else it is discarded.
bool log_opens(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<InstalledPlugin> find_restartable(const std::string& id) {
  for (auto& p : discover_plugins())
    if (p.manifest.id == id) {
      if (p.manifest.daemon && p.manifest.daemon->restart) return p;
      return std::nullopt;
    }
  return std::nullopt;
}

}  // namespace

std::map<std::string, RunningDaemon>& plugin_daemons() {
  // Never destroyed: a handle's destructor would end its daemon, and daemons outlive the server.
  static auto* table = new std::map<std::string, RunningDaemon>();
  return *table;
}

std::unique_lock<std::mutex> lock_plugin_daemons() { return std::unique_lock(g_table_mu); }

void set_plugin_daemon_api_url(std::string url) {
  std::lock_guard lk(g_url_mu);
  g_api_url = std::move(url);
}

std::expected<std::uint32_t, std::string> plugin_daemon_start(const Manifest& m, const fs::path& dir) {
  if (!m.daemon) return std::unexpected(std::string("нет daemon"));
  const DaemonSpec& d = *m.daemon;
  std::lock_guard start(start_lock(m.id));
  stop_daemon_locked(m.id);

  const nlohmann::json no_args = nlohmann::json::object();
  const std::string command = expand_plugin_placeholders(d.command, no_args, dir);
  if (!plugin_command_allowed(command))
    return std::unexpected("daemon " + m.id + ": команда '" + command + "' запрещена");

  proc::SpawnOptions o;
  o.argv.push_back(command);
  for (const auto& a : d.args) o.argv.push_back(expand_plugin_placeholders(a, no_args, dir));
  o.in = proc::Io::Null;
  if (const fs::path log = dir / "daemon.log"; log_opens(log)) {
    o.append_output = log;
  } else {
    o.out = proc::Io::Null;
    o.err = proc::Io::Null;
  }
  o.cwd = d.cwd ? fs::path(expand_plugin_placeholders(*d.cwd, no_args, dir)) : dir;
  auto env = m.inherit_env ? proc::current_environment() : plugin_process_env(d.env);
  env["QYX_PLUGIN_ID"] = m.id;
  env["QYX_PLUGIN_DIR"] = dir.string();
  env["QYX_DATA_DIR"] = base::resolve_data_dir().string();
  env["QYX_API_URL"] = api_url();
  env["QYX_PLUGIN_TOKEN"] = plugin_inject_token(m.id).value_or("");
  if (const auto chat = core::trim_unicode(m.chat_id); !chat.empty()) env["QYX_CHAT_ID"] = std::string(chat);
  for (const auto& [k, v] : d.env) env[k] = v;
  core::add_redacted_value(env["QYX_PLUGIN_TOKEN"]);
  core::add_redacted_credentials(d.env);
  env[std::string(kDaemonMark)] = daemon_mark_value(m.id);
  o.env = std::move(env);

  auto child = proc::Child::spawn(o);
  if (!child) return std::unexpected("daemon " + m.id + ": spawn " + command + ": " + child.error());
  const pid_t pid = (*child)->pid();
  const auto id32 = static_cast<std::uint32_t>(pid > 0 ? pid : 0);
  write_pid_file(m.id, pid);
  {
    auto lk = lock_plugin_daemons();
    plugin_daemons()[m.id] = RunningDaemon{std::move(*child), Clock::now()};
  }
  append_plugin_audit("daemon_start", m.id, "pid=" + std::to_string(id32));
  return id32;
}

void plugin_daemon_stop(std::string_view id) {
  const std::string key(id);
  std::lock_guard start(start_lock(key));
  stop_daemon_locked(key);
}

void release_plugin_daemons() {
  auto lk = lock_plugin_daemons();
  for (auto& [id, d] : plugin_daemons()) d.child->release();
  plugin_daemons().clear();
}

void supervise_pass(SupervisorState& track, const SupervisorTiming& t) {
  std::vector<std::string> ids;
  {
    auto lk = lock_plugin_daemons();
    for (const auto& [id, d] : plugin_daemons()) ids.push_back(id);
  }
  for (const auto& id : ids) {
    std::optional<Clock::duration> ran;
    std::unique_ptr<proc::Child> ended;
    {
      // The inquiry and the removal under one hold: a start that registered a new process
      // meanwhile is never taken for the one that ended.
      auto lk = lock_plugin_daemons();
      auto it = plugin_daemons().find(id);
      if (it == plugin_daemons().end() || it->second.child->running()) continue;
      ran = Clock::now() - it->second.started;
      ended = std::move(it->second.child);
      plugin_daemons().erase(it);
      remove_pid_file(id);
    }
    ended.reset();
    auto& b = track[id];
    // A longer run breaks the row of quick exits; only a steady one forgets the back-off.
    if (*ran < t.quick) ++b.quick_exits;
    else b.quick_exits = 0;
    if (*ran >= t.steady) b.gap = std::chrono::milliseconds(0);
    auto p = find_restartable(id);
    if (!p) continue;
    if (b.quick_exits >= t.quick_limit) {
      b.gap = b.gap.count() == 0 ? t.backoff_first : std::min(b.gap * 2, t.backoff_max);
      b.due = Clock::now() + b.gap;
      continue;
    }
    (void)plugin_daemon_start(p->manifest, p->dir);
  }
  for (auto& [id, b] : track) {
    if (!b.due || Clock::now() < *b.due) continue;
    b.due.reset();
    {
      auto lk = lock_plugin_daemons();
      if (plugin_daemons().contains(id)) continue;  // started by other means meanwhile
    }
    if (auto p = find_restartable(id)) (void)plugin_daemon_start(p->manifest, p->dir);
  }
}

SupervisorTiming supervisor_timing_from_env() {
  SupervisorTiming t;
  t.period = std::chrono::milliseconds(core::env_number("QYX_PLUGIN_DAEMON_PERIOD_MS", t.period.count(), 1, 3600000));
  t.backoff_first =
      std::chrono::milliseconds(core::env_number("QYX_PLUGIN_DAEMON_BACKOFF_MS", t.backoff_first.count(), 1, 3600000));
  return t;
}

void supervise_plugin_daemons(std::stop_token stop, const SupervisorTiming& timing) {
  // Every enabled plugin with a daemon, active or not; failures leave the others to start.
  for (auto& p : discover_plugins()) {
    if (stop.stop_requested()) return;
    if (p.manifest.daemon) (void)plugin_daemon_start(p.manifest, p.dir);
  }
  SupervisorState track;
  while (rt::pause_for(timing.period, stop)) supervise_pass(track, timing);
}

}  // namespace qyx::plugins
