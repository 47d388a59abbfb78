// What one file defines, read from the starts of its lines by a pattern table per extension;
// the text chunks of a file for the semantic search; and the layer of an indexed path.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

// Lines read for symbols (and for imports); names found in one file.
inline constexpr std::size_t kMaxScannedLines = 8000;
inline constexpr std::size_t kMaxFileSymbols = 120;

struct FileSymbols {
  std::vector<std::string> names;                   // distinct, ascending by bytes
  nlohmann::json detail = nlohmann::json::array();  // {name, kind, line} per name, in found order
};
// `ext` is the lower-cased extension (empty without one); `text` the whole file.
FileSymbols extract_file_symbols(std::string_view ext, std::string_view text);

// {mtime, size, chunks: [{line, text}]}: windows of 40 lines, at most 8 that hold text, each
// cut to 4000 characters, for the chunk extensions; nothing when no window holds text.
std::optional<nlohmann::json> build_file_chunks(std::string_view path, std::string_view text, std::uint64_t mtime,
                                                std::uint64_t size);

// The text before the first '/' or '\' (empty when the path begins with one), or "(root)".
std::string layer_of_path(std::string_view path);

}  // namespace qyx::index
