// Images that tools return as data URLs, saved into the project's ".qyximages" folder so the
// chat page can load them later by file name.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::agent {

inline constexpr const char* kChatImagesDir = ".qyximages";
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

}  // namespace qyx::agent
