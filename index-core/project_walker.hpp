// Which files of a project enter the code index: a depth-first walk of folder listings within
// a depth limit, past dependency, build, cache and tool folders, keeping source and markup
// files by extension, until near a file cap. Settings: QYX_INDEX_MAX_DEPTH (7, 1..32),
// QYX_INDEX_MAX_FILES (5000, 100..100000), QYX_INDEX_SKIP_DIRS (comma-separated names).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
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
// With `unnamed`, the files it would take but whose names are not UTF-8 (no index key can
// name them) are counted there.
struct WalkedFolder {
  std::string rel;  // its path below the root in bytes, "" for the root
  std::int64_t mtime_ns = 0;
  // The file system's clock when that time was read: a time not before it may be shared by a
  // change made after the listing.
  std::int64_t listed_ns = 0;
};
void walk_project_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& out,
                        std::uint32_t depth, std::vector<WalkedFolder>* folders = nullptr,
                        std::uint64_t* unnamed = nullptr);
// The file cap of a walk, from QYX_INDEX_MAX_FILES.
std::uint64_t index_max_files();

// One folder's own listing as the walk takes it: its files that the walk keeps and its folders
// that it enters (both as paths below the root), with the folder's time read before the
// listing. Nothing when `rel` is no folder (or a link), lies past the depth limit or cannot be
// read.
struct FolderListing {
  WalkedFolder folder;
  std::vector<std::string> files, folders;
};
std::optional<FolderListing> list_project_folder(const fs::path& root, const std::string& rel);
// Waits (a few clock ticks at most) until the file system's clock has passed the folder's
// modification time, so that a listing made next records it as a time no later change can
// share. For a folder just changed by the caller (.qyx made) or by an edit being taken in.
void wait_past_folder_time(const fs::path& dir);
// Whether the walk enters a folder of this name (dependency, build, cache and hidden folders
// it passes over).
bool walk_enters_folder(std::string_view name);
// The level of a folder below the root ("" is 0, "a/b" is 2), as the depth limit counts it.
std::uint32_t folder_level(std::string_view rel);

}  // namespace qyx::index
