// What the file actions share: reading a file whole with the system's error text, replacing a
// file's content safely, and the line model of the reads and edits.
#pragma once
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

// The system's canonical absolute path (links resolved), when the path exists.
std::optional<std::string> real_path(const std::string& path);

// {"error": text}.
nlohmann::json fs_error(std::string text);

// The system's words for errno `err`.
std::string system_error_text(int err);

// The whole file as bytes.
std::expected<std::string, std::string> read_file_bytes(const std::string& path);
// The whole file as UTF-8 text; bytes that are not UTF-8 are an error.
std::expected<std::string, std::string> read_file_text(const std::string& path);

// Replaces the content of `path` atomically at its real path (so a symbolic link stays a link
// and its target gets the content), keeping the old file's mode bits and, when allowed, owner;
// a new file gets the usual mode of new files. On any failure the old file stays whole.
std::expected<void, std::string> replace_file_content(const std::string& path, std::string_view data);

// The text cut after every line feed, each piece keeping its line end; a last piece without one
// counts when not empty. Empty text gives no pieces.
std::vector<std::string_view> split_keep_ends(std::string_view text);

}  // namespace qyx::client::bridge

namespace qyx::client::bridge {

// The lower-cased extension of a path's final name (the text after its last dot); nothing for a
// name without one, a name whose only dot leads it (".json"), ".." and names that are not text.
std::optional<std::string> lower_extension(std::string_view path);

}  // namespace qyx::client::bridge
