// Copying a folder tree into a folder of the system's own (skill moves, imports, plugin bundles).
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace qyx::core {

// Copies the tree under `source` into `target` (created with its missing parents, 0700):
// folders by recursion, regular files by content (written atomically, 0600), symbolic links as
// links with their own target text (never followed, so a loop or a link to "/" ends at once and
// nothing is reached through it), anything else skipped. Folders deeper than 64 levels below
// `source` are refused. The first failure ends the copy and is returned; what was copied
// before it stays.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

}  // namespace qyx::core
