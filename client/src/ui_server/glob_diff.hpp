// The glob over a project folder and the line diff of two texts, shared by the file actions
// and the local API.
#pragma once
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::client::ui_server {

// Files under `root` whose relative path matches the glob `pattern` (the result object, or
// the error object for a pattern that does not compile).
nlohmann::json glob_files(const std::filesystem::path& root, std::string_view pattern);
// The line diff of two texts.
nlohmann::json make_line_diff(std::string_view old_text, std::string_view new_text);

}  // namespace qyx::client::ui_server
