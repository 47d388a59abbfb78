/*
 * Lets an index pass note the marker's bytes at its start and remove the marker at its end, with
 * one process-wide lock around each step.
 */
#include "index-core/dirty_marker.hpp"

#include "common/core/fs.hpp"
#include "common/platform/project_files.hpp"

namespace qyx::index {

std::mutex& dirty_marker_mutex() {
  static std::mutex& mu = *new std::mutex;  // used by threads that may outlive exit
  return mu;
}

fs::path dirty_marker_path(const fs::path& root) { return root / ".qyx" / "index.dirty.json"; }

std::optional<std::string> snapshot_dirty_marker(const fs::path& root) {
  std::lock_guard lock(dirty_marker_mutex());
  return platform::read_qyx_file(dirty_marker_path(root));
}

void clear_dirty_marker(const fs::path& root, const std::optional<std::string>& seen) {
  std::lock_guard lock(dirty_marker_mutex());
  const fs::path marker = dirty_marker_path(root);
  auto now = platform::read_qyx_file(marker);
  // Compared under the lock that also covers the removal, or a marking made in between would be
  // lost.
  if (!now || !seen || *now != *seen) return;
  std::error_code ec;
  fs::remove(marker, ec);
}

}  // namespace qyx::index
