// Where the client finds its own files, and how its start-up line shows the proxy settings.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::client::ui_server {

namespace fs = std::filesystem;

// The folder of the running executable (ports.json, qyx-server, local_tools live there); the
// current folder when it is unknown, else ".".
fs::path client_exe_dir();

// QYX_LOCAL_TOOLS unchanged when set (never created); else <exe dir>/local_tools, created with
// its parents when missing (a failure to create is ignored).
fs::path local_tools_dir();

// "NAME=value" for each of `names` that is set (empty counts), credentials masked, in order.
std::vector<std::string> describe_proxy_env(const std::vector<std::string_view>& names);

}  // namespace qyx::client::ui_server
