// The full build of the code index.
//
// Stand-in: the walk, the per-file extraction and the writers in one pass, without reuse of
// unchanged entries or timings per phase. The library's own build replaces it under its name.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// The whole index of the project built from its files and written; a report, or the error
// "project не найден: <root>", or the error of the lock or of a writer. The dirty marker is
// treated as by update_project_index.
std::expected<nlohmann::json, std::string> build_index(const fs::path& root, bool clear_marker = true);

}  // namespace qyx::index
