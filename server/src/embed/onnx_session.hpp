// ONNX Runtime loaded at run time: the library (found, opened and its version checked) and one
// session over a sentence-embedding model, which turns token ids into unit-length vectors.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qyx::embed {

namespace fs = std::filesystem;

// The variable that points at another copy of the library; otherwise the one beside the
// executable is used.
inline constexpr const char* kOnnxRuntimeLibEnv = "QYX_ONNXRUNTIME_LIB";
inline constexpr const char* kOnnxRuntimeLibName = "libonnxruntime.so.1";

class OrtLibrary;

// The library's path for this process: QYX_ONNXRUNTIME_LIB when set and not blank, else the
// library beside the executable.
fs::path onnxruntime_library_path();

// Opens the library at `path` and checks that it is the release we were built against (version
// 1.30.x with API 30). An error value names the path, or the version found and the one needed.
// A library that passes stays loaded for the life of the process.
std::expected<std::shared_ptr<OrtLibrary>, std::string> load_onnxruntime(const fs::path& path);

// One model session. Inputs are int64 [batch, tokens]: input_ids, attention_mask and, when the
// model declares it, token_type_ids (zeros); the first output is [batch, tokens, dim]. Vectors
// are the mean over the attention mask, scaled to length 1. Not safe for concurrent calls.
class OnnxSession {
 public:
  static std::expected<std::unique_ptr<OnnxSession>, std::string> open(std::shared_ptr<OrtLibrary> lib,
                                                                        const fs::path& model_file);
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  // One vector per id list, in order; the lists are padded to the longest with `pad_id`.
  std::expected<std::vector<std::vector<float>>, std::string> run(const std::vector<std::vector<std::int64_t>>& ids,
                                                                  std::int64_t pad_id);
  const std::vector<std::string>& input_names() const { return inputs_; }

 private:
  struct Handles;
  OnnxSession(std::shared_ptr<OrtLibrary> lib, std::unique_ptr<Handles> h);
  std::shared_ptr<OrtLibrary> lib_;
  std::unique_ptr<Handles> h_;
  std::vector<std::string> inputs_;
  std::string output_;
};

}  // namespace qyx::embed
