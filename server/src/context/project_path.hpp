// The folder that holds a project's code index, one rule for every index tool: the project folder
// of the chat (or of the tool's path argument) as it is, or, for a file that a call names outside
// it, the nearest folder above that file with a root marker.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::context {

// Trims white space and removes one matching pair of outer quotes (both ' or both "), again and
// again until neither applies; a single character or an empty text ends the loop.
std::string unquote_arg(std::string_view text);

// True when the folder holds a file (not a folder) named Cargo.toml, package.json, go.mod or
// pyproject.toml.
bool has_project_marker(const std::filesystem::path& dir);

// The unquoted path. A folder of many packages is one project: its index is the one every index
// tool reads and writes, never one of a sub-folder. Never touches the file system.
std::string resolve_project_path(std::string_view path);

// The project of a call that names `file`: `project` when the file is relative or lies inside it;
// for an absolute file outside it, the nearest folder above the file that has a project marker,
// `.git` or `.qyx`; `project` when there is none.
std::string project_root_for_file(std::string_view project, std::string_view file);

}  // namespace qyx::context
