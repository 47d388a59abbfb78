// The support report: one ZIP in the program home's "reports" folder with a description of the
// installation (info.json), the tails of the server's and the desktop client's logs, and the
// ports.json beside the server, every text masked of credentials. Nothing is sent anywhere.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qyx::ops {

namespace fs = std::filesystem;

inline constexpr std::size_t kReportLogTail = 1'500'000;
inline constexpr std::size_t kReportPortsLimit = 65'536;

// {"files": ["<entry> (<n> B)", ...], "ok": true, "path", "size_bytes"}, or the text of a
// failure ("reports dir: ...", "create: ...", "zip: ..."). Builds are serialised; a build that
// finds its name taken (two in one second) adds "-1", "-2" ... before ".zip".
std::expected<nlohmann::json, std::string> build_support_report();

// The last `limit` bytes of a regular file (links followed), or nothing.
std::optional<std::string> read_file_tail(const fs::path& path, std::size_t limit);

// The desktop client's local profile folder: LOCALAPPDATA/Vandrel (the temporary folder in
// place of LOCALAPPDATA when there is none).
fs::path find_local_profile_dir();

}  // namespace qyx::ops
