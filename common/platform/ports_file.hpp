// ports.json beside the executables: both programs read their ports and folders from it.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>

namespace qyx::platform {

// The parsed ports.json in `dir`: a missing, unreadable or invalid file reads as an empty
// object; any other JSON value (an array, say) comes back as it is.
nlohmann::json read_ports_file(const std::filesystem::path& dir);

}  // namespace qyx::platform
