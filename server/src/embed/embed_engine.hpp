// The embedding engine behind the model runtime: two operations, load (from a cache folder,
// with the most tokens a text may give) and embed (a list of texts in batches). Ours runs the
// model's ONNX export on ONNX Runtime with our Unigram tokenizer.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qyx::embed {

namespace fs = std::filesystem;

class EmbedEngine {
 public:
  virtual ~EmbedEngine() = default;
  // One vector per text, in order, or the engine's error text.
  virtual std::expected<std::vector<std::vector<float>>, std::string> embed(const std::vector<std::string>& texts,
                                                                            std::size_t batch) = 0;
};

using EngineLoader =
    std::function<std::expected<std::unique_ptr<EmbedEngine>, std::string>(const fs::path& cache_dir, std::size_t max_tokens)>;

// Fetches what is missing from the model hub into the cache folder, then opens the tokenizer
// and an ONNX Runtime session on the model (no execution provider named).
std::expected<std::unique_ptr<EmbedEngine>, std::string> load_onnx_engine(const fs::path& cache_dir,
                                                                          std::size_t max_tokens);

// The same engine over a model file and a tokenizer definition given directly (benchmarks).
std::expected<std::unique_ptr<EmbedEngine>, std::string> open_onnx_engine(const fs::path& model_file,
                                                                          const fs::path& tokenizer_file,
                                                                          std::size_t max_tokens);

}  // namespace qyx::embed
