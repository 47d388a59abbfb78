// Web search as the server's parts reach it: one replaceable service, shared by the send
// preparation and the web_search tool. Until a search backend is installed every search fails
// with "web search not available".
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::search {

inline constexpr const char* kWebSearchUnavailable = "web search not available";

// Hit objects (title, url, snippet, source, ...) or the failure text; the backend bounds the count.
using WebSearchResult = std::expected<std::vector<nlohmann::json>, std::string>;
using WebSearchFn = std::function<WebSearchResult(std::string_view query, std::size_t count)>;

WebSearchResult web_search(std::string_view query, std::size_t count);

// Replaces the backend (an empty function restores "not available"). Thread-safe.
void install_web_search(WebSearchFn fn);

}  // namespace qyx::search
