// The client's one window: a GTK window titled "Vandrel :<ui port>" holding a WebKitGTK view
// of the page its own UI server serves on the loopback address. Without a display the client
// keeps serving on its port until SIGTERM or SIGINT.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup_config.hpp"

namespace qyx::client::app {

// "Vandrel :" and the port, no blank: a second start finds the window by it.
std::string window_title(std::uint16_t ui_port);
// http://127.0.0.1:<port>/ and the query from QYX_UI_BOOT: none when unset or empty, the value
// unchanged when it starts with "?", else "?" and the value.
std::string page_address(std::uint16_t ui_port, const std::optional<std::string>& boot);
// The browser profile folder: ports.json "profile_dir" (absolute as given, else beside the
// executable), else <local app data>/Vandrel/webview2 for 47800 and webview2-<port> otherwise.
std::filesystem::path webview_profile_dir(const StartupConfig& config);
// "webkitgtk-4.1 <major.minor.micro>" of the library the client runs with.
std::string webview_runtime_version();

// Prepares the profile, waits for the UI server, opens the window and runs its loop on the
// calling (main) thread. The exit code: 0 when the window was closed, when the web view could
// not be made, or, with no display, after SIGTERM or SIGINT.
int open_window(const StartupConfig& config);

}  // namespace qyx::client::app
