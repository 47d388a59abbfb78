// The Sourcegraph and zoekt calls the search pack tools hand their arguments to, behind one
// process-wide seam: the defaults are the server's company-search client; tests install their own.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace qyx::packs {

using SearchReply = std::expected<nlohmann::json, std::string>;

struct SourcegraphRefsArgs {
  std::string repo, path, commit, symbol;
  std::uint64_t line = 1, col = 1;
};

struct CompanySearchArgs {
  std::string query, language, repo, symbol;
  std::uint64_t max_results = 50;
};

struct SourcegraphOps {
  std::function<SearchReply(const std::string& query)> graphql_search;
  std::function<SearchReply(const SourcegraphRefsArgs&)> refs;
  std::function<nlohmann::json()> status;  // never fails
  std::function<SearchReply(const CompanySearchArgs&)> company_search;
};

// The operations in force, every member set.
SourcegraphOps sourcegraph_ops();
// Replaces the installed operations (empty members take the defaults) and returns the ones
// before. Thread-safe.
SourcegraphOps install_sourcegraph_ops(SourcegraphOps ops);

}  // namespace qyx::packs
