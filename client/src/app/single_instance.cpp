/*
 * Decides from a TCP connect and one request for the root page whether the UI port is free, held
 * by a running client or held by another program. For a running client it raises the window found
 * by title, and falls back to the browser when that fails.
 */
#include "app/single_instance.hpp"

#include "app/client_log.hpp"
#include "app/window.hpp"
#include "common/core/strings.hpp"
#include "common/proc/process.hpp"
#include "ui_server/raw_http.hpp"

namespace qyx::client::app {

void open_in_browser(const std::string& url) {
  proc::SpawnOptions so;
  so.argv = {"xdg-open", url};
  so.out = so.err = proc::Io::Null;
  so.new_session = true;
  (void)proc::spawn_detached(so);
}

InstanceCheck check_single_instance(std::uint16_t ui_port) {
  const std::string host = "127.0.0.1:" + std::to_string(ui_port);
  if (!ui_server::tcp_connects(host)) return InstanceCheck::PortFree;
  if (auto body = ui_server::http_get_raw(host, "/"); body && core::contains(core::ascii_lower(*body), "qyx")) {
    const std::string url = "http://" + host + "/";
    write_client_log("INFO", "уже запущен на " + url + " — открываю существующий");
    if (!activate_window_titled(window_title(ui_port))) open_in_browser(url);
    return InstanceCheck::HandedOver;
  }
  // The holder may have exited since the first connect, so only a port that still accepts is
  // reported as taken.
  if (!ui_server::tcp_connects(host)) return InstanceCheck::PortFree;
  write_client_log("ERROR", "UI-порт " + std::to_string(ui_port) +
                                " уже занят другим процессом; закройте его или задайте QYX_UI_PORT");
  return InstanceCheck::PortTaken;
}

}  // namespace qyx::client::app
