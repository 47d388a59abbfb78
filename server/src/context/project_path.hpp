// The folder that holds a project's code index, from the project path of a chat or of a tool
// argument: the folder itself when it is a project, else the most recently indexed project
// directly inside it.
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

// The unquoted path when it is a project, is not a folder or cannot be listed; otherwise the
// sub-folder that is a project and holds a `.qyx` entry or a "src" folder, the one whose `.qyx`
// changed last winning (a folder without `.qyx` counts as 1970; equal times go to the smaller
// name); the unquoted path when there is none. Reads the file system on every call; never
// creates anything.
std::string resolve_project_path(std::string_view path);

}  // namespace qyx::context
