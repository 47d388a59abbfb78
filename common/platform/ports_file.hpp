// ports.json beside the executables: both programs read their ports and folders from it.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>

namespace qyx::platform {

// The parsed ports.json in `dir`: a missing, unreadable or invalid file reads as an empty
// object; any other JSON value (an array, say) comes back as it is.
nlohmann::json read_ports_file(const std::filesystem::path& dir);

// The program home (update-state.json, updates/) as both programs find it for executables in
// `exe_folder`: $QYX_HOME when not blank, else "home_dir" of ports.json there (relative to the
// folder), else LOCALAPPDATA/Vandrel, else the folder itself.
std::filesystem::path program_home_dir(const std::filesystem::path& exe_folder);

}  // namespace qyx::platform
