// Where every spec of a project stands: the native spec folders under .qyx/spec and the legacy
// single-file specs under specs/planned, specs/active and specs/done, one summary each.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::workflow {

// {"constitution", "items", "legacy_items", "ok": true, "project", "root"}, or {"error", "ok":
// false} when the spec folder cannot be had. Never fails otherwise; unreadable entries are
// skipped or read as empty.
nlohmann::json spec_status_all(std::string_view project);

// The ".md" entries of one legacy status folder, sorted by file name; none when it cannot be
// listed.
std::vector<std::filesystem::path> legacy_spec_files(const std::filesystem::path& dir);

// The "---" front-matter block of a legacy spec: key to value, quotes stripped.
std::map<std::string, std::string> parse_spec_front_matter(std::string_view text);

}  // namespace qyx::workflow
