// The real web search (SearXNG first, then the DeepSeek search service) and the DeepSeek page
// fetch, with the key and endpoint settings they share. Settings are read anew on every call.
// The DeepSeek service has no built-in address: without QYX_DEEPSEEK_BASE_URL (or the complete
// QYX_DEEPSEEK_SEARCH_URL / QYX_DEEPSEEK_FETCH_URL) its steps fail without sending anything, so
// the user's key never goes to an address the user did not name. The key is never logged.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "search/web_search.hpp"

namespace qyx::search {

// QYX_DEEPSEEK_API_KEY, then DEEPSEEK_API_KEY (blank counts as unset), then the trimmed key of
// the first LLM profile whose apiBase contains "deepseek" in any case and whose key is not blank.
std::optional<std::string> deepseek_api_key();
// QYX_DEEPSEEK_BASE_URL when not blank, trailing "/" removed.
std::optional<std::string> deepseek_base_url();
// QYX_DEEPSEEK_SEARCH_URL unchanged when set, else the base URL + "/v1/tools/search".
std::optional<std::string> deepseek_search_url();
// QYX_DEEPSEEK_FETCH_URL unchanged when set, else the base URL + "/v1/tools/fetch".
std::optional<std::string> deepseek_fetch_url();

// Hits {title, url, snippet, source[, summary, rerank_score]} or the failure text.
WebSearchResult searx_then_deepseek_search(std::string_view query, std::size_t limit);
// "DEEPSEEK FETCH\n" and the page text, or the failure text.
FetchResult deepseek_fetch_page(std::string_view url);

// Installs both as the server's web search and provider fetch.
void install_web_backends();

}  // namespace qyx::search
