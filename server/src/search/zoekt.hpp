// The zoekt web server's search, turned into a compact result of files and matching lines:
// the cross-repository search when no Sourcegraph token is configured.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace qyx::search {

inline constexpr std::size_t kZoektMaxFiles = 100;
inline constexpr std::size_t kZoektMaxMatches = 8;

// {"ok": true, "source": "zoekt-no-token", "query": trimmed, "count", "results": [{"repo", "path",
// "matches": [{"line", "text"}]}]}: at most 100 files of 8 lines; `wanted` 0 asks for 1, above 100
// for 100. Errors: "query пуст", "zoekt http: …", "zoekt HTTP <n> <reason>", "zoekt json: …".
std::expected<nlohmann::json, std::string> zoekt_search(std::string_view query, std::uint64_t wanted,
                                                       std::stop_token stop = {});

// The same search with the query sent byte for byte as given (a symbol query keeps its blanks);
// only an empty query is refused.
std::expected<nlohmann::json, std::string> zoekt_search_exact(const std::string& query, std::uint64_t wanted,
                                                             std::stop_token stop = {});

// Form encoding of the UTF-8 bytes: letters, digits and "-._~" kept, a blank as "+", the rest %XX.
std::string url_encode_query(std::string_view text);

}  // namespace qyx::search
