// One file of a project against its code index: the path matching every lookup of one file
// shares, whether an index key may be used as a path below the root, the dependents the build
// recorded for a file, and whether the project knows a file at all.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// A requested path as index keys are written: trimmed of Unicode white space, every backslash
// turned into "/".
std::string index_target(std::string_view requested);

// A key matches the target when it equals it or ends with "/" and it.
bool key_matches_target(std::string_view key, std::string_view target);

// The first key of a `files` object, in ascending byte order, that matches the target.
struct IndexMatch {
  const std::string* key = nullptr;
  const nlohmann::json* entry = nullptr;
  explicit operator bool() const { return key != nullptr; }
};
IndexMatch find_index_entry(const nlohmann::json& files, std::string_view target);

// Whether an index key names a file lexically inside the root: relative and made of plain
// components (not empty, no leading "/", no empty, "." or ".." component, no NUL). Only such
// keys are joined to the root and opened or stat'ed: an index is data, and a hand-made or
// damaged one must not make a reader look at files outside the project.
bool index_key_inside_root(std::string_view key);

// The text elements of the file's stored `dependents`, in order, at most `limit` (0 gives
// none). Reads the query cache, or the full index when the query cache is absent or does not
// parse (the file's layer shard when the symbol files hold what those would answer); empty for
// every kind of absence.
std::vector<std::string> file_dependents(const fs::path& root, std::string_view path, std::size_t limit);

// True when a key of the full index matches the path; otherwise (also without a usable index)
// true exactly when the path passes index_key_inside_root and root/path is a regular file,
// links followed. An empty or blank path gives false.
bool index_contains_file(std::string_view root, std::string_view path);

}  // namespace qyx::index
