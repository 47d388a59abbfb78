// The small JSON records of the tools in the server's data folder: whole documents read,
// changed and written back, and JSON-lines files that only grow.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qyx::workflow {

namespace fs = std::filesystem;

// <data folder>/<name>; the data folder is made first when missing (0700; a failure shows in
// the file operation that follows).
fs::path data_file_path(std::string_view name);
// `base` with `name` as one more component.
fs::path join_path_str(const fs::path& base, std::string_view name);

// The data file's one JSON value of any kind, null included; {} for a file that is missing,
// empty, unreadable or not valid JSON.
nlohmann::json load_data_json(std::string_view name);
// Replaces the data file with the value pretty-printed (two spaces, sorted keys, no final line
// feed) through an atomic write; the write's failure is returned.
std::expected<void, std::string> save_data_json(std::string_view name, const nlohmann::json& value);
// Appends the value's compact text and a line feed to the data file in one write.
std::expected<void, std::string> append_data_line(std::string_view name, const nlohmann::json& value);

// The one load-change-save of a data file: under a lock of that file for this whole process,
// taken in the order of arrival, the value is loaded, `change` edits it and it is saved. A file
// that exists but does not parse is kept as <name>.bad before it is replaced. Answers the saved value or the failure of the
// write (or of keeping the damaged file), when nothing was replaced.
std::expected<nlohmann::json, std::string> update_data_json(std::string_view name,
                                                            const std::function<void(nlohmann::json&)>& change);
// The same for a file that holds one object of named entries: a parsed value of another kind
// is refused ("<name>: не объект JSON") and the file stays as it is.
std::expected<nlohmann::json, std::string> update_data_object(std::string_view name,
                                                              const std::function<void(nlohmann::json&)>& change);

}  // namespace qyx::workflow
