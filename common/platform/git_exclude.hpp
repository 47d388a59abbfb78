// Keeping a project's .qyx folder out of its git repository: the folder holds the product's
// own index and records, which the product rewrites all the time, so it is listed in the
// repository's own exclude file (info/exclude, never the user's .gitignore).
#pragma once
#include <filesystem>
#include <optional>

namespace qyx::platform {

// The exclude file of the git repository whose work tree holds `folder` (the nearest ".git"
// above it, a folder or a "gitdir:" file of a linked work tree or submodule, whose shared
// folder it names); nothing outside a work tree.
std::optional<std::filesystem::path> git_exclude_file(const std::filesystem::path& folder);

// Lists ".qyx/" in the exclude file of the repository that holds `project`, unless a line
// there already names the folder. Looked at once per project for the life of the process;
// does nothing outside a work tree, and a failure to write leaves the file as it was.
void exclude_qyx_from_git(const std::filesystem::path& project);

}  // namespace qyx::platform
