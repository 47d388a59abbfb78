// Fetching the embedding model from the model hub into the cache folder, in the hub's own
// layout: models--owner--repo/refs/main names the revision, snapshots/<revision>/ holds links
// named as the repository's files, blobs/ the contents. A blob is written under a temporary
// name and renamed only when whole and its checksum (the one the hub lists) matches.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::embed {

namespace fs = std::filesystem;

// The hub's base address (QYX_EMBED_HUB_URL overrides it) and the repository that publishes
// the model's ONNX export, with its full-precision model file.
inline constexpr const char* kEmbedHubEnv = "QYX_EMBED_HUB_URL";
inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";
inline constexpr std::string_view kModelRepo = "Xenova/paraphrase-multilingual-MiniLM-L12-v2";
inline constexpr std::string_view kModelOnnxFile = "onnx/model.onnx";

struct ModelFiles {
  fs::path model;      // the ONNX file
  fs::path tokenizer;  // tokenizer.json
};

// The model folder of the repository inside the cache.
fs::path model_repo_dir(const fs::path& cache_dir);

// The snapshot files of the model; when refs/main, the model or the tokenizer is missing or
// broken, the revision's files are downloaded from the hub first.
std::expected<ModelFiles, std::string> ensure_model_files(const fs::path& cache_dir);

}  // namespace qyx::embed
