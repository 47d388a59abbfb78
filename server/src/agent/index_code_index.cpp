/*
 * Puts the index library behind the CodeIndex interface: both overrides bound the size arguments,
 * forward to the index:: functions and return their result or error text unchanged.
 */
#include "agent/index_code_index.hpp"

#include <algorithm>

#include "index-core/project_map.hpp"
#include "index-core/query_engine.hpp"

namespace qyx::agent {
namespace {

class IndexCodeIndex final : public CodeIndex {
 public:
  std::expected<nlohmann::json, std::string> query_index(const std::string& root, const std::string& query,
                                                         const std::string& layer, std::size_t limit,
                                                         std::size_t offset) override {
    // A limit of 0 becomes 1 and 500 becomes 100; the offset passes through unbounded.
    return index::query_index(root, query, layer, std::clamp<std::size_t>(limit, 1, 100), offset);
  }
  std::expected<nlohmann::json, std::string> build_project_map(const std::string& root, std::size_t max_files,
                                                               std::size_t max_symbols) override {
    // Zero files is raised to 1, but max_symbols may stay 0.
    return index::build_project_map(root, std::max<std::size_t>(max_files, 1), max_symbols);
  }
};

}  // namespace

CodeIndexPtr make_index_code_index() { return std::make_shared<IndexCodeIndex>(); }

}  // namespace qyx::agent
