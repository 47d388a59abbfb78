// The page's file manager on the user's machine: listing a folder, reading and previewing a
// file, writing, creating folders, deleting and renaming. Paths are used as sent (relative ones
// against the working folder); no sandbox. A failure is the system's text "… (os error N)" or
// one of the texts below. Safe to call from many threads.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::client::ui_server {

using FsResult = std::expected<nlohmann::json, std::string>;

inline constexpr std::uint64_t kReadLimit = 4'194'304;        // GET /api/local/file
inline constexpr std::size_t kPreviewChars = 200'000;         // text preview
inline constexpr std::uint64_t kPreviewImageLimit = 20'000'000;

struct DirEntry {
  std::string name;  // U+FFFD for bytes that are not UTF-8
  std::string path;
  bool is_dir = false;  // a link to a folder counts as one
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds, 0 before 1970
  // A symbolic link: described by what it points to, with its target text; a dangling one by
  // the link itself.
  bool is_link = false;
  bool dangling = false;
  std::string target;
};

// Folders first, then by the Unicode lower case of the name, byte for byte; stable.
void sort_dir_entries(std::vector<DirEntry>& entries);
// The path without its last component; "" for a root or a single relative name.
std::string listing_parent(std::string_view path);
// The folder's items, unsorted: a link as what it points to (so a link to a folder opens as
// one), a dangling link as the link itself.
std::expected<std::vector<DirEntry>, std::string> read_dir_entries(const std::string& path);

// {entries (sorted), parent, path}.
FsResult list_folder(const std::string& path);
// {path, size, text}: a UTF-8 file of at most 4 MiB ("file too large (>4 MB)", "binary file
// (not UTF-8)").
FsResult read_text_file(const std::string& path);
// An image by its extension: {bytes, data (a data: URL), kind "image"}, at most 20,000,000
// bytes ("image too large (>20 MB)"). Anything else: {bytes (the file size), kind "text", text
// (the first 200,000 characters), truncated}; only what those characters need is read, and
// only that part must be UTF-8 ("stream did not contain valid UTF-8").
FsResult preview_file(const std::string& path);
// The media type previewed as an image for this file name, or "" for text.
std::string_view preview_image_type(std::string_view path);
// Creates missing parent folders, then creates or truncates the file: {bytes, ok, path}.
FsResult write_text_file(const std::string& path, std::string_view content);
// The folder with its missing parents; an existing folder is fine: {ok, path}.
FsResult make_folder(const std::string& path);
// A folder with everything in it, or one file or link; links are removed, never followed:
// {ok, path}.
FsResult delete_path(const std::string& path);
// rename(2) of the trimmed names ("нужны from и to" when one is empty): {ok, path (to)}.
FsResult rename_path(std::string_view from, std::string_view to);

}  // namespace qyx::client::ui_server
