// Scanning and building of the code index: the layer of a path, the per-file extractors, the
// chunks of a file, module resolution and the full build.
//
// Stand-in: Python line patterns only (def, class, import, from ... import), relative and
// dotted import resolution, and a full build as a walk plus the writers. The library's own
// scanner replaces each function under its name.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// The text before the first '/' or '\', or "(root)" when there is neither.
std::string layer_of_path(std::string_view path);

struct FileSymbols {
  std::vector<std::string> names;
  nlohmann::json detail = nlohmann::json::array();  // {name, kind, line}
};
// `ext` is the lower-cased extension.
FileSymbols extract_file_symbols(std::string_view ext, std::string_view text);
std::string extract_file_doc(std::string_view ext, std::string_view text);
std::vector<std::string> extract_file_keywords(std::string_view path, const std::vector<std::string>& symbols,
                                               std::string_view doc);
// Import specifiers as the file writes them.
std::vector<std::string> extract_file_imports(std::string_view ext, std::string_view text);

// {mtime, size, chunks: [{line, text}]}: blocks of 40 lines, at most 8, for the listed source
// extensions; nothing when the file gives no chunk.
std::optional<nlohmann::json> build_file_chunks(std::string_view path, std::string_view text, std::uint64_t mtime,
                                                std::uint64_t size);

// The key of `files` (path -> entry) that `spec`, imported by `importer`, names.
std::optional<std::string> resolve_import_path(std::string_view importer, std::string_view spec,
                                               const nlohmann::json& files);
// Sets `deps` and `dependents` of every entry of `files` afresh.
void resolve_module_imports(nlohmann::json& files);

// The whole index of the project built from its files and written; a report, or the error
// "project не найден: <root>", or the error of the lock or of a writer. The dirty marker is
// treated as by update_project_index.
std::expected<nlohmann::json, std::string> build_index(const fs::path& root, bool clear_marker = true);

}  // namespace qyx::index
