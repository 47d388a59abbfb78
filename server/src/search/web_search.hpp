// Web search and the provider's page fetch as the server's parts reach them: replaceable
// services, shared by the send preparation and the web tools. Until a search backend is
// installed every search fails with "web search not available"; until the provider fetch is
// installed every fetch fails as an unconfigured provider key does.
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

inline constexpr const char* kDeepseekFetchNoKey = "DeepSeek fetch: API key не настроен";

// The page as text beginning "DEEPSEEK FETCH\n", or the failure text; the URL is passed to the
// provider as given.
using FetchResult = std::expected<std::string, std::string>;
using DeepseekFetchFn = std::function<FetchResult(std::string_view url)>;

FetchResult deepseek_fetch(std::string_view url);

// Replaces the provider fetch (an empty function restores the unconfigured one). Thread-safe.
void install_deepseek_fetch(DeepseekFetchFn fn);

}  // namespace qyx::search
