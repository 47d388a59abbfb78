// What tells one version of a file from the next, for caches of parsed files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qyx::core {

// Every writer replaces a file by rename, so a replaced file has a new inode even when its time
// and size match the old one's (same clock tick, same length).
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

// Nothing when the metadata cannot be read or the time is not after 1970.
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

}  // namespace qyx::core
