// The model's cross-repository tools over Sourcegraph: text search, filtered company search,
// references of a symbol at a position, and the health of Sourcegraph and its zoekt fallback.
// Without a token the searches go to zoekt and the references become a name search.
// The pack dispatcher hands each operation the tool call's JSON arguments.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace qyx::search {

using ToolResult = std::expected<nlohmann::json, std::string>;

// The places where `symbol` occurs as text in `repo`: {"ok", "source" ("search-fallback" or
// "zoekt-no-scip"), "symbol", "references": [{"repo", "path", "line"}]}.
ToolResult sourcegraph_symbol_search(std::string_view repo, std::string_view symbol, std::stop_token stop = {});

// {query}: at most 100 file rows of 8 matches, in the answer's order.
ToolResult sourcegraph_search(const nlohmann::json& args, std::stop_token stop = {});
// {query, symbol, language, repo, max_results}: rows sorted by repository, a count per repository.
ToolResult search_company(const nlohmann::json& args, std::stop_token stop = {});
// {repo, path, line, col, commit, symbol}: precise references, or the name search.
ToolResult sourcegraph_refs(const nlohmann::json& args, std::stop_token stop = {});
// Never fails: {url, ok, error?, status?, token, zoekt_url, zoekt_ok, search_mode, note}.
nlohmann::json sourcegraph_status(std::stop_token stop = {});

}  // namespace qyx::search
