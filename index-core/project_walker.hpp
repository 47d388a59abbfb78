// Which files of a project enter the code index: a depth-first walk of folder listings within
// a depth limit, past dependency, build, cache and tool folders, keeping source and markup
// files by extension, until near a file cap. Settings: QYX_INDEX_MAX_DEPTH (7, 1..32),
// QYX_INDEX_MAX_FILES (5000, 100..100000), QYX_INDEX_SKIP_DIRS (comma-separated names).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qyx::index {

namespace fs = std::filesystem;

// Appends to `out` the files below `dir` (level `depth` below `root`), relative to root with
// "/" and invalid UTF-8 shown as U+FFFD, in listing order. Reads folder listings only (those
// below `dir`'s own folders a few at once, on threads joined before it returns); symbolic
// links, FIFOs, sockets and devices are passed over. The cap is tested when a folder's walk
// begins and after each taken file, so the list may pass it by one path per folder level.
// Never fails: an unreadable folder contributes nothing.
// With `folders`, every folder whose listing was read is appended with its modification time
// taken before the listing (so a change made while it is read shows as a later time).
struct WalkedFolder {
  std::string rel;  // its path below the root in bytes, "" for the root
  std::int64_t mtime_ns = 0;
};
void walk_project_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& out,
                        std::uint32_t depth, std::vector<WalkedFolder>* folders = nullptr);
// The file cap of a walk, from QYX_INDEX_MAX_FILES.
std::uint64_t index_max_files();

}  // namespace qyx::index
