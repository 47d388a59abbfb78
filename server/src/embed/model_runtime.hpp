// The process's embedding model: the slot that holds it once loaded, the model lock held for a
// whole request (load and embedding), the loading sequence with the cache's import, repair and
// one clean re-download, and the status record the worker's reports show while it runs.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "embed/embed_engine.hpp"
#include "store/context_index_file.hpp"

namespace qyx::embed {

namespace fs = std::filesystem;

inline constexpr std::string_view kEmbedModelName = "paraphrase-multilingual-MiniLM-L12-v2";
inline constexpr std::size_t kEmbedMaxTokens = 512;
inline constexpr std::size_t kEmbedBatch = 32;
inline constexpr std::uint64_t kExpectedModelBytes = 470'000'000;
inline constexpr std::uint64_t kLoadingFromBytes = 423'000'000;
// The engine as the worker child's reports name it; in process it is store::kEmbedEngineLabel.
inline constexpr std::string_view kEmbedChildEngineLabel = "vandrel-embed/onnx-child";
static_assert(kEmbedChildEngineLabel.starts_with(store::kEmbedEngineName));

struct EmbedModelStatus {
  std::string state = "idle";
  unsigned progress = 0;
  std::string message = "Модель ещё не загружена";
  std::uint64_t bytes = 0;
  std::string detail;
  std::string cache_dir;
};

struct ModelRuntimeOptions {
  EngineLoader load = load_onnx_engine;
  // Where the older caches are looked for; empty takes the process's own folders.
  fs::path cwd, exe_dir;
  std::chrono::milliseconds report_period{500};
  // Told every status the runtime publishes, under the status lock (tests watch the sequence).
  std::function<void(const EmbedModelStatus&)> on_status;
};

class ModelRuntime {
 public:
  explicit ModelRuntime(ModelRuntimeOptions options = {});
  ModelRuntime(const ModelRuntime&) = delete;
  ModelRuntime& operator=(const ModelRuntime&) = delete;

  // One vector per text, in order, or an error text; loads the model on first use. Blocks.
  std::expected<std::vector<std::vector<float>>, std::string> embed(const std::vector<std::string>& texts);
  // Replaces state, progress (at most 100), message and bytes, and empties detail.
  void set_status(std::string_view state, unsigned progress, std::string_view message, std::uint64_t bytes);
  EmbedModelStatus status() const;
  // The status document: bytes, cache_dir, engine, error, expected_bytes, message, model,
  // portable, progress, ready, state.
  nlohmann::json info() const;

  struct StatusCell;

 private:
  std::expected<void, std::string> load_locked();
  ModelRuntimeOptions options_;
  std::mutex model_mu_;
  std::unique_ptr<EmbedEngine> slot_;
  std::shared_ptr<StatusCell> status_;
};

// The runtime of this process.
ModelRuntime& process_model_runtime();

std::expected<std::vector<std::vector<float>>, std::string> embed_texts_local(const std::vector<std::string>& texts);
void set_model_status(std::string_view state, unsigned progress, std::string_view message, std::uint64_t bytes);
nlohmann::json embedding_model_info();

// The body of the reporter thread: publishes the download estimate every period until the
// flag is set (checked again under the status lock before each publication).
void report_load_progress(const fs::path& cache_dir, std::shared_ptr<const std::atomic<bool>> stop,
                          std::shared_ptr<ModelRuntime::StatusCell> status, std::chrono::milliseconds period);

}  // namespace qyx::embed
