// Files the system owns: private folders, atomic replacement, appends.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

namespace fs = std::filesystem;

// Creates the folder and its missing parents; folders this call creates get mode 0700.
std::expected<void, std::string> ensure_dir(const fs::path& dir);

// Writes `data` to path + ".tmp" (flushed to disk), then renames it over `path`; when the rename
// fails the target is removed and the rename is tried once more. The parent folder is created.
// New files get `mode` (0600 by default: they may hold chats, keys or tokens).
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view data,
                                              unsigned mode = 0600);

// Appends data to the file (created with `mode` when missing) in one write call.
std::expected<void, std::string> append_file(const fs::path& path, std::string_view data,
                                             unsigned mode = 0600);

// Whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

}  // namespace qyx::core
