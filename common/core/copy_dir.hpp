// Copying a folder tree into a folder of the system's own (skill moves, imports, plugin bundles).
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace qyx::core {

// What becomes of a symbolic link in the copied tree; links are never followed either way.
enum class CopyLinks {
  // Recreated with its own target text.
  kept,
  // A bundle's rule: recreated (as a relative link to the same place in the copy) when it
  // resolves inside `source`; skipped when it leads out of it, dangles or loops, so an
  // installed copy never reaches a file outside itself.
  inside_source,
};

// Copies the tree under `source` into `target` (created with its missing parents, 0700):
// folders by recursion, regular files by content (written atomically, 0600), symbolic links by
// `links` (never followed, so a loop or a link to "/" ends at once and nothing is reached
// through it), anything else skipped. Folders deeper than 64 levels below `source` are
// refused. The first failure ends the copy and is returned ("copy {path}: {why}" for a file);
// what was copied before it stays.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& target,
                                                    CopyLinks links = CopyLinks::kept);

}  // namespace qyx::core
