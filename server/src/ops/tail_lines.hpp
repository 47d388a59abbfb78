// The last lines of a growing log, read backwards from its end so that a large file is never
// read whole.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qyx::ops {

// The last `max_lines` lines of the file, oldest first. A line ends at "\n" (a "\r" before it is
// dropped); a final "\n" starts no further line; an empty line is a line. A line that is not
// valid UTF-8 comes back as nothing, still counting toward the limit. A missing or unreadable
// file gives no lines.
std::vector<std::optional<std::string>> read_last_lines(const std::filesystem::path& path, std::size_t max_lines);

// The same lines parsed: each line that is one JSON value, in file order; the others skipped.
std::vector<nlohmann::json> read_last_json(const std::filesystem::path& path, std::size_t max_lines);

}  // namespace qyx::ops
