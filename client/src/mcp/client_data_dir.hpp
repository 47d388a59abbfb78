// The client's data folder: client_settings.json and the MCP configuration live there.
#pragma once
#include <filesystem>

namespace qyx::client::mcp {

// $QYX_CLIENT_DATA_DIR as it stands when it is set and not blank, else the application data
// folder (APPDATA, else the XDG configuration folder; "." without either) with
// Vandrelis/client below it. Neither creates nor checks the folder; never fails.
std::filesystem::path client_data_dir();

}  // namespace qyx::client::mcp
