/*
 * Builds the screenshot line with the flag and its path quoted as one shell word, while $ns stays
 * unquoted so that it vanishes when empty.
 */
#include "tools/headless_browser.hpp"

#include "tools/file_git_tools.hpp"

namespace qyx::tools {

std::string headless_browser_line(std::string_view out_path, std::string_view url) {
  return "b=$(command -v chromium || command -v chromium-browser || command -v google-chrome) || exit 127; "
         "ns=; [ \"$(id -u)\" = 0 ] && ns=--no-sandbox; "
         "\"$b\" --headless=new --disable-gpu $ns " +
         shell_quote("--screenshot=" + std::string(out_path)) + " " + shell_quote(url);
}

}  // namespace qyx::tools
