// The toolkit half of the window: the only file that sees GTK and WebKitGTK.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/client_log.hpp"
#include "app/window.hpp"
#include "common/core/env.hpp"
#include "ui_server/raw_http.hpp"

extern "C" {
extern const unsigned char qyx_app_icon_png_begin[];
extern const unsigned char qyx_app_icon_png_end[];
}

namespace qyx::client::app {

namespace fs = std::filesystem;

namespace {

// The icon picture, decoded from the PNG linked into the program; null when it does not decode.
GdkPixbuf* decode_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const auto size = static_cast<gsize>(qyx_app_icon_png_end - qyx_app_icon_png_begin);
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, qyx_app_icon_png_begin, size, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

void wait_for_ui_server(std::uint16_t port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (ui_server::tcp_connects(host)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const char b = 1;
  [[maybe_unused]] auto n = ::write(stop_pipe[1], &b, 1);
}

// With no display the UI stays reachable on its port until SIGTERM or SIGINT, which end the
// process with 0. A handler (not sigwait) takes them, so whichever thread they reach, even one
// a library started with them unblocked, ends the wait.
int serve_headless(std::uint16_t port) {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return 0;
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  write_client_log("INFO", "headless: UI on http://127.0.0.1:" + std::to_string(port) + "/ without a window");
  char b = 0;
  while (::read(stop_pipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  return 0;
}

void report_webview_failure(std::string_view error) {
  append_diag_log("webview build failed: " + std::string(error));
  write_client_log("ERROR", "WebView2 не создан: " + std::string(error));
}

}  // namespace

std::string webview_runtime_version() {
  return "webkitgtk-4.1 " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
}

// The web view's helper processes die with us (they are bound to their parent's death), so the
// page's storage writes still queued in them would be lost by a plain exit: a close right after
// the page stored something must keep it. Tearing the view down asks them to write and end;
// we wait for that, within a bound.
std::vector<pid_t> webkit_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state != "Z" && comm.rfind("WebKit", 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

void close_web_view(GtkWidget* window) {
  gtk_widget_destroy(window);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (webkit_children().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  write_client_log("DEBUG", "web view closed in " + std::to_string(ms.count()) + " ms, helpers left: " +
                                std::to_string(webkit_children().size()));
}

int open_window(const StartupConfig& config) {
  const fs::path computed = webview_profile_dir(config);
  std::error_code ec;
  if (core::env_equals("QYX_WEBVIEW_RESET", "1")) fs::remove_all(computed, ec);
  fs::create_directories(computed, ec);
  if (!core::env_get("WEBVIEW2_USER_DATA_FOLDER")) core::env_set("WEBVIEW2_USER_DATA_FOLDER", computed.string());
  const fs::path profile = core::env_get("WEBVIEW2_USER_DATA_FOLDER").value_or(computed.string());

  wait_for_ui_server(config.ui_port);

  if (!gtk_init_check(nullptr, nullptr)) {
    report_webview_failure("no display");
    return serve_headless(config.ui_port);
  }
  // From here the loop takes SIGTERM and SIGINT: closing by signal is closing the window.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  g_unix_signal_add(SIGTERM, quit_loop, nullptr);
  g_unix_signal_add(SIGINT, quit_loop, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), window_title(config.ui_port).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  if (GdkPixbuf* icon = decode_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return TRUE;
                   }),
                   nullptr);

  // The profile folder keeps the page's storage (local storage, cookies) and the cache between
  // runs on this port.
  const std::string data_dir = profile.string();
  const std::string cache_dir = (profile / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = data ? webkit_web_context_new_with_website_data_manager(data) : nullptr;
  GtkWidget* view = context ? webkit_web_view_new_with_context(context) : nullptr;
  if (data) g_object_unref(data);
  if (context) g_object_unref(context);
  if (!view) {
    report_webview_failure("the web view could not be created");
    gtk_widget_destroy(window);
    return 0;
  }
  // The first finished load is the moment the user sees the page: a debug line for start-up
  // timing.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     static bool seen = false;
                     if (event != WEBKIT_LOAD_FINISHED || seen) return;
                     seen = true;
                     const char* uri = webkit_web_view_get_uri(v);
                     write_client_log("DEBUG", std::string("page loaded ") + (uri ? uri : ""));
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           page_address(config.ui_port, core::env_get("QYX_UI_BOOT")).c_str());
  gtk_widget_show_all(window);
  gtk_main();
  close_web_view(window);
  return 0;
}

}  // namespace qyx::client::app
