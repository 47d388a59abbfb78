// Checks of a user interface: a page screenshot by a headless browser on the user's machine,
// and fingerprints of two files on the server.
#pragma once
#include <optional>
#include <string>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// {hash, path, size}: SipHash-1-3 under the key (0, 0) of the file's length (8 bytes,
// little-endian) and then its bytes; {error, path} when it cannot be read.
nlohmann::json file_fingerprint(const std::string& path);

// ui_shot, ui_diff; nothing for any other name.
std::optional<tools::ArmReply> ui_tools(const T2Call& call);

}  // namespace qyx::tier2
