// Files under a project's folder (above all its .qyx) opened without following a link out of it:
// a cloned repository may ship `.qyx/spec/constitution.md -> ~/.ssh/id_rsa` or `.qyx/skills ->
// /elsewhere`, and nothing the system reads or writes there may reach past the project.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qyx::platform {

namespace fs = std::filesystem;

// The real path of `path` (the whole path, as the project's own is given: a relative one is the
// working folder's), which must lie inside the real path of `project` (links on the way, the last
// component's included, are resolved; the part that does not exist yet is kept as written). Refused ("path leaves the project") when it lies outside, passes through a dangling
// link, or has a "..": callers answer their own "not found" / "bad path" for it. The answer is
// the path to open or create: a link planted later on the last component is not followed by
// read_project_file, and write_atomic replaces a link rather than writing through it.
std::expected<fs::path, std::string> project_file_path(const fs::path& project, const fs::path& path);

// A regular file read whole without following a link at its last component; nothing for a
// link, a folder or a file that cannot be read.
std::optional<std::string> read_plain_file(const fs::path& path);

// Whole file `path` (resolved by project_file_path, opened with O_NOFOLLOW); nothing when it is
// refused, missing, a folder or unreadable.
std::optional<std::string> read_project_file(const fs::path& project, const fs::path& path);

// The folder that holds the last ".qyx" component of `path` (the project it belongs to); nothing
// when the path has none.
std::optional<fs::path> qyx_project_of(const fs::path& path);

// A file of a project's .qyx read as read_project_file reads it, the project taken from the path
// (qyx_project_of); a path without a .qyx is read as it stands.
std::optional<std::string> read_qyx_file(const fs::path& path);

// project_file_path for a folder, created (with its missing parents) when absent.
std::expected<fs::path, std::string> ensure_project_dir(const fs::path& project, const fs::path& dir);

}  // namespace qyx::platform
