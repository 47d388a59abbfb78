// Start-up settings of the server (port, bind address, folders from the environment and
// ports.json beside the executable) and the two folder resolvers every module uses.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qyx::base {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kDefaultPort = 47801;

// Folder of the running executable; else the current folder; else ".".
fs::path exe_dir();
// The path unchanged when absolute, else joined to base.
fs::path resolve_against(const fs::path& base, const std::string& path);
void set_home_env(const fs::path& path);

// Folder of the server's data files: QYX_HOME/data, else QYX_DATA_DIR, else APPDATA/Vandrelis.
fs::path resolve_data_dir();
// Program home: QYX_HOME, else LOCALAPPDATA/Vandrel, else the executable's folder, else ".".
fs::path resolve_home_dir();
// logs/ in the data folder.
fs::path server_logs_dir();

// A port from a ports.json member: integer 1..65535, or text that trimmed is such a number.
std::optional<std::uint16_t> ports_file_port(const nlohmann::json& v);

struct StartupSettings {
  std::uint16_t port = kDefaultPort;
  std::string bind = "0.0.0.0";
  fs::path data_dir;  // the start-up data folder: chat database, legacy archive
};

// Port: QYX_PORT, api_port, server_port, 47801. Data folder: QYX_DATA_DIR, data_dir, APPDATA.
StartupSettings settle_startup(const nlohmann::json& ports, const fs::path& exe_folder);

// Puts home_dir of ports.json into QYX_HOME when that variable is unset.
void settle_home(const nlohmann::json& ports, const fs::path& exe_folder);

}  // namespace qyx::base
