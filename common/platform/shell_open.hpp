// The desktop's "open" action (ShellExecute elsewhere): xdg-open with the text as its one
// argument, no shell in between, so nothing in an address or path is ever interpreted.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace qyx::platform {

// Starts the opener and waits up to `early_exit` for it to fail at once: a start failure gives
// "xdg-open: " + the system's text, a non-zero exit within that time "xdg-open: exit status N".
// An opener still running then, or done with 0, counts as started (a running one is reaped in
// the background). It inherits no descriptor of ours, so an opened browser never holds a port.
std::expected<void, std::string> shell_open(const std::string& text,
                                            std::chrono::milliseconds early_exit = std::chrono::milliseconds(500));

}  // namespace qyx::platform
