// The shell line that takes a page screenshot with a headless browser on the user's machine.
#pragma once
#include <string>
#include <string_view>

namespace qyx::tools {

// A /bin/sh line: the first of chromium, chromium-browser and google-chrome on the PATH, run
// headless with `--screenshot=<out>` of `url` (with --no-sandbox when run as root, which
// Chromium refuses otherwise); exit code 127 when none is there. Both texts are quoted.
std::string headless_browser_line(std::string_view out_path, std::string_view url);

}  // namespace qyx::tools
