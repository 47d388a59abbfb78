// Images that tools return as data URLs, saved into the project's ".qyximages" folder (for a
// chat without a project, the chat's own folder under the data folder) so the chat page can load
// them later by file name.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::agent {

inline constexpr const char* kChatImagesDir = ".qyximages";
// Under the data folder, one sub-folder per chat (its safe_file_part id) for chats without a project.
inline constexpr const char* kChatImagesDataDir = "chat_images";
inline constexpr std::size_t kMaxImagePayloadBytes = 30'000'000;  // the base64 text
inline constexpr std::size_t kMaxImageBytes = 20'000'000;         // the decoded image

// The file extension of a data URL's media type (compared exactly): png, gif, jpg, webp.
std::optional<std::string_view> image_extension_for(std::string_view media_type);

// The tool name as a file-name part: its first 60 characters, each one that is not an ASCII
// letter, digit or "-" replaced by "_"; "image" for an empty name.
std::string safe_image_tool_name(std::string_view tool_name);

// Decodes a "data:<type>;base64,<payload>" image of one of the four types (canonical base64
// only, within both size limits) into <project>/.qyximages/<ms>_<tool>.<ext> and returns the
// file name. The file is created exclusively: when the name is taken, "-2", "-3", ... goes
// before the extension, so an image already handed out never changes. Nothing is returned,
// and no file is left behind, when any step fails.
std::optional<std::string> save_data_url_image(const std::filesystem::path& project, std::string_view image,
                                               std::string_view tool_name);
// The same into the given folder.
std::optional<std::string> save_data_url_image_in(const std::filesystem::path& dir, std::string_view image,
                                                  std::string_view tool_name);

// Where a chat's images live: <project>/.qyximages, or chat_images/<safe chat id> of the data
// folder when the chat has no project (never the server's current folder, which every such chat
// would share).
std::filesystem::path chat_images_dir(std::string_view project, std::string_view chat_id);

}  // namespace qyx::agent
