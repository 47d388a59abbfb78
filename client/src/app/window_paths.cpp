// The window's names and folders, apart from the toolkit so that they need no display.
#include <system_error>

#include "app/window.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"
#include "ui_server/client_env.hpp"

namespace qyx::client::app {

namespace fs = std::filesystem;

// activate_window_titled compares this text for equality, so the window and the second start must
// both take it from here.
std::string window_title(std::uint16_t ui_port) { return "Vandrel :" + std::to_string(ui_port); }

std::string page_address(std::uint16_t ui_port, const std::optional<std::string>& boot) {
  std::string url = "http://127.0.0.1:" + std::to_string(ui_port) + "/";
  if (boot && !boot->empty()) url += boot->front() == '?' ? *boot : "?" + *boot;
  return url;
}

fs::path webview_profile_dir(const StartupConfig& config) {
  if (config.ports.is_object()) {
    auto it = config.ports.find("profile_dir");
    if (it != config.ports.end() && it->is_string()) {
      // A blank profile_dir counts as missing and falls through to the default folder.
      std::string_view dir = core::trim(it->get_ref<const std::string&>());
      if (!dir.empty()) {
        fs::path p(dir);
        // A relative folder is joined to the executable's folder, so the profile does not depend
        // on the working directory.
        return platform::is_absolute_path(p) ? p : ui_server::client_exe_dir() / p;
      }
    }
  }
  fs::path base;
  if (auto local = platform::local_app_data_dir()) {
    base = *local;
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  // Clients on different ports get separate default profiles: 47800 uses "webview2", 47900 uses
  // "webview2-47900".
  const std::string name = config.ui_port == kDefaultUiPort ? "webview2" : "webview2-" + std::to_string(config.ui_port);
  return base / "Vandrel" / name;
}

}  // namespace qyx::client::app
