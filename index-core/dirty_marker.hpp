// The project's dirty marker, .qyx/index.dirty.json: the list of changes the client made that
// the index has not taken in yet. Every marking, every consumption and every removal in this
// process happens under one lock, so no record is lost between a read and a rewrite.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace qyx::index {

namespace fs = std::filesystem;

std::mutex& dirty_marker_mutex();
fs::path dirty_marker_path(const fs::path& root);

// The marker's bytes now; nothing when there is none.
std::optional<std::string> snapshot_dirty_marker(const fs::path& root);
// After an index pass: removes the marker when it still holds the bytes `seen` at the pass's
// start. A marking made during the pass changed it (or created it), and it stays for the next.
void clear_dirty_marker(const fs::path& root, const std::optional<std::string>& seen);

}  // namespace qyx::index
