// The services of other areas that the turn's project helpers use: the code index, the
// embedding endpoint settings and the resolution of a chat's project path. The owning areas
// plug in their real implementations; tests pass fakes.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "context/project_path.hpp"
#include "llm/llm_settings.hpp"

namespace qyx::agent {

// Queries of a project's code index. Both calls block; they run on the blocking pool and may
// be abandoned there (their result then goes nowhere), so an implementation must not rely on
// its caller still waiting. Called from several threads at once.
class CodeIndex {
 public:
  virtual ~CodeIndex() = default;
  // The ranked hits of `query` ({"results": [{"path", "score", ...}, ...], ...}); `layer` empty
  // means no layer filter; `limit` is clamped to 1..100. Fails, for instance, when the project
  // has no index.
  virtual std::expected<nlohmann::json, std::string> query_index(const std::string& root, const std::string& query,
                                                                 const std::string& layer, std::size_t limit,
                                                                 std::size_t offset) = 0;
  // The project map with at most `max_files` files and `max_symbols` symbols; its "stats"
  // object holds "files", "symbols" and "nodes".
  virtual std::expected<nlohmann::json, std::string> build_project_map(const std::string& root, std::size_t max_files,
                                                                       std::size_t max_symbols) = 0;
};

using CodeIndexPtr = std::shared_ptr<CodeIndex>;

// Yields the embedding endpoint's URL, model and key; never fails (built-in defaults when
// nothing is configured). May block while it probes the endpoint.
using EmbeddingSettingsLoader = std::function<llm::EmbeddingSettings()>;

// The folder to use for a chat's project path; never fails, and the result need not exist.
using ProjectPathResolver = std::function<std::string(std::string_view)>;

// The context manager's resolver: the project itself, or the latest indexed project inside it.
inline std::string default_resolve_project_path(std::string_view path) { return context::resolve_project_path(path); }

struct ProjectServices {
  // No index: every query and map build fails with "code index not available".
  CodeIndexPtr code_index;
  // Empty: the settings as configured (llm::embedding_settings).
  EmbeddingSettingsLoader load_embedding_settings;
  // Empty: default_resolve_project_path.
  ProjectPathResolver resolve_project_path;
};

}  // namespace qyx::agent
