// The embedding model's cache folder on disk, in the model hub's layout (models--owner--repo/
// with refs/main, snapshots/<revision>/ and blobs/): where it lies, how big it is, importing an
// older cache by hard links, re-linking broken snapshot files to their blobs, and dropping a
// model that stays incomplete. Metadata is read following links throughout. None of these
// reports an error of a single file: what cannot be read, linked or deleted is skipped.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/context_index_file.hpp"

namespace qyx::embed {

namespace fs = std::filesystem;

// Our embedding engine: its name, the cache-folder variable it reads and the folder name it
// used relative to the current folder before it had a cache folder of its own.
inline constexpr std::string_view kEmbedEngineName = store::kEmbedEngineName;
inline constexpr const char* kEmbedCacheEnv = "QYX_EMBED_CACHE";
inline constexpr std::string_view kLegacyCacheDirName = ".vandrel_embed_cache";

inline constexpr std::uint64_t kModelHoldsBytes = 100'000'000;

// QYX_EMBED_CACHE when it is set and not blank (its value untrimmed), else
// models/<engine name> in the program home.
fs::path model_cache_dir();
// True when QYX_EMBED_CACHE is unset, not valid UTF-8 or blank.
bool model_cache_portable();

// Total length of the files under `dir` (links followed); 0 when it cannot be listed.
std::uint64_t dir_size_bytes(const fs::path& dir);

// Makes the files of `source` appear under `target` through hard links; files already there and
// empty files are left alone. Fails only when a folder cannot be made or listed.
std::expected<void, std::string> import_cache_tree(const fs::path& source, const fs::path& target);

// The folders, in order, where an older cache may lie: the legacy name in the current folder,
// in the executable's folder, its parent and the parent's parent; none twice.
std::vector<fs::path> legacy_cache_candidates(const fs::path& cwd, const fs::path& exe_dir);

// Snapshot files whose metadata cannot be read or shows length 0, in listing order.
std::vector<fs::path> collect_broken_files(const fs::path& dir);
std::size_t count_broken_files(const fs::path& dir);

// Re-links each broken snapshot file to the first unused blob of its kind; the number repaired.
std::size_t repair_model_snapshots(const fs::path& cache_dir);
// Deletes every model folder whose snapshots hold a broken file; the number deleted.
std::size_t drop_incomplete_models(const fs::path& cache_dir);

// Kinds of model files, by snapshot file name and by the first 8192 bytes of a blob.
enum class ModelFileKind { Model, Config, TokenizerConfig, SpecialTokens, Tokenizer, Other };
ModelFileKind kind_of_name(std::string_view file_name);
ModelFileKind kind_of_content(std::string_view head);

}  // namespace qyx::embed
