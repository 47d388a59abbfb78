#include "app/client_main.hpp"

#include <signal.h>
#include <unistd.h>

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <memory>
#include <stop_token>

#include "app/client_log.hpp"
#include "app/client_settings.hpp"
#include "app/crash_log.hpp"
#include "app/net_probe.hpp"
#include "app/server_access.hpp"
#include "app/server_check.hpp"
#include "app/single_instance.hpp"
#include "app/startup_config.hpp"
#include "app/window.hpp"
#include "bridge/agent_pollers.hpp"
#include "common/core/client_boot.hpp"
#include "common/core/env.hpp"
#include "common/core/exe_swap.hpp"
#include "common/platform/instances.hpp"
#include "common/platform/paths.hpp"
#include "common/proc/process.hpp"
#include "common/rt/detached_thread.hpp"
#include "mcp/mcp_config.hpp"
#include "qyx_version.hpp"
#include "ui_server/client_env.hpp"
#include "ui_server/raw_http.hpp"
#include "ui_server/ui_server.hpp"

namespace qyx::client::app {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

void console_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string boot_line() {
  std::string exe;
  if (auto p = platform::exe_path()) exe = p->string();
  else exe = "<error:the path of the running program is unknown>";
  std::string proxy;
  for (const auto& item : ui_server::describe_proxy_env({"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY"}))
    proxy += (proxy.empty() ? "" : "; ") + item;
  return std::string("BOOT version=") + kVersion + " os=linux arch=" + kArch + " exe=" + exe +
         " log=" + (user_documents_dir() / "qyx_agent.log").string() + " proxy=" + (proxy.empty() ? "none" : proxy);
}

void webview_report() {
  std::string items;
  for (const char* name : {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_USER_DATA_FOLDER"})
    if (auto v = core::env_get(name)) items += std::string(name) + "=" + *v + "; ";
  items += "runtime=" + webview_runtime_version();
  write_client_log("INFO", "WEBVIEW2 " + items);
}

// Each long-lived thread runs under the crash guard: a failure in one writes its crash entry
// and ends that thread only.
void start_thread(const char* what, std::function<void()> body) {
  if (auto r = rt::start_detached_thread([what, body = std::move(body)] { run_guarded(what, body); }); !r)
    write_client_log("ERROR", std::string("could not start the ") + what + " thread: " + r.error());
}

// Counts this start of a pending release's client. At the second start of a client that never
// came up, the previous pair is put back (the new server, if it runs, is ended) and the previous
// client takes this one's place.
void count_this_start(const StartupConfig& config, const EnsureOptions& ensure) {
  std::error_code ec;
  if (!std::filesystem::exists(core::backup_name(ensure.exe_dir / "qyx-client"), ec)) return;
  const auto state = update_state_file(ensure);
  if (core::count_client_boot(state) != core::ClientBoot::SecondStart) return;
  const std::string pending = core::read_state_file(state).value("pending_version", "");
  auto back = core::roll_back_pending(ensure.exe_dir, {"qyx-server", "qyx-client"}, state);
  if (!back) {
    write_client_log("ERROR", "CLIENT_ROLLBACK pending=" + pending + " failed: " + back.error());
    return;
  }
  write_client_log("WARN", "CLIENT_ROLLBACK from=" + *back + ": the new client did not start twice");
  stop_local_server(config.server_url, ensure);
  const std::string exe = (ensure.exe_dir / "qyx-client").string();
  // The token this process took out of its environment goes to the previous client again.
  if (!server_access_token().empty()) ::setenv("QYX_SERVER_TOKEN", server_access_token().c_str(), 1);
  char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  ::execv(exe.c_str(), argv);
  write_client_log("ERROR", "CLIENT_ROLLBACK: the previous client did not start: " + std::string(std::strerror(errno)));
}

}  // namespace

int client_main() {
  install_crash_hook();
  write_client_log("INFO", boot_line());
  const StartupConfig config = resolve_startup_config();
  set_server_access(config.server_url, config.server_token);
  set_client_id(make_client_id(config.ui_port));
  // No job, tool or server this client starts inherits the token.
  ::unsetenv("QYX_SERVER_TOKEN");
  // What a job starts on this machine ends with the client, however the client ends; the
  // server it starts is detached and stays.
  proc::guard_children_by_default();

  switch (check_single_instance(config.ui_port)) {
    case InstanceCheck::HandedOver: return 0;
    case InstanceCheck::PortTaken: return 2;
    case InstanceCheck::PortFree: break;
  }

  const EnsureOptions ensure = default_ensure_options();
  count_this_start(config, ensure);
  if (!core::env_equals("QYX_NO_AUTOSTART", "1")) {
    ensure_server(config.server_url, ensure);
    // A pending release's server that dies is started again, and rolled back at its second death.
    start_thread("server watch", [url = config.server_url, ensure] { keep_pending_server(url, ensure); });
  }

  write_client_log("INFO", "CONFIG ui_port=" + std::to_string(config.ui_port) +
                               " api_port=" + std::to_string(config.api_port) + " server=" + config.server_url +
                               " bind=" + config.ui_bind + " exec=" + core::env_get("QYX_LOCAL_EXEC").value_or("auto") +
                               " webview_profile=" + core::env_get("WEBVIEW2_USER_DATA_FOLDER").value_or("auto"));
  webview_report();

  // SIGTERM and SIGINT reach the main thread only: every worker inherits this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  start_thread("network probe", net_probe_thread);

  const bool local_exec = !core::env_equals("QYX_LOCAL_EXEC", "0");
  write_client_log("INFO", "MCP configured_servers=" + std::to_string(mcp::load_mcp_servers().size()));

  poller_target.store(effective_pollers(), std::memory_order_relaxed);
  static std::stop_source pollers_stop;
  start_thread("agent pollers",
               [url = config.server_url] { bridge::pollers_supervisor(url, pollers_stop.get_token()); });

  auto router = ui_server::local_api_router({config.server_url, config.ui_port, local_exec, config.ui_bind, client_id()});
  const std::string listen = config.ui_bind + ":" + std::to_string(config.ui_port);
  const std::string shown = ui_server::ui_listen_text(config.ui_bind, config.ui_port);
  console_line("qyx-client UI: http://" + shown + "/  (server: " + config.server_url + ")");
  write_client_log("INFO", std::string("start version=") + kVersion + " ui=http://" + shown + "/ server=" +
                               config.server_url + " home=" + core::env_get("QYX_HOME").value_or("-") +
                               " log_dir=" + user_documents_dir().string());
  if (ui_server::ui_bind_is_loopback(config.ui_bind))
    console_line("  LAN/WireGuard: закрыто — UI слушает только " + shown + " (QYX_UI_BIND=0.0.0.0 открывает сеть)");
  else
    console_line("  LAN/WireGuard: открой http://<этот-хост>:" + std::to_string(config.ui_port) + "/");
  const auto tools = ui_server::local_tools_dir();
  console_line(std::string("  local exec: ") + (local_exec ? "true" : "false") + "  tools: " + tools.string());

  // The servers on this machine let the page of this UI port in, and keep the model's requests
  // away from it, by this note.
  if (auto noted = platform::announce_instance("client", config.ui_port); !noted)
    write_client_log("WARN", noted.error());
  start_thread("UI server", [listen, router] { ui_server::ui_server_thread(listen, router); });
  // Once the UI answers, this client of a pending release has started: the server may confirm it.
  start_thread("update start note", [port = config.ui_port, state = update_state_file(ensure)] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ui_server::tcp_connects("127.0.0.1:" + std::to_string(port))) {
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    core::note_client_started(state);
  });

  const int code = open_window(config);
  platform::withdraw_instance("client");
  return code;
}

}  // namespace qyx::client::app
