// The executor's web tools, run from the server itself: http_request (one request of the
// model's making), web_fetch (a page or PDF as text, with the reader retry of anti-bot pages,
// the provider's fetch as fallback, and PDF page images) and web_search.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string>
#include <string_view>

#include "tools/tool_arm.hpp"

namespace qyx::tools {

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/128 Safari/537.36";
inline constexpr const char* kBrowserAcceptLanguage = "en-US,en;q=0.8,ru;q=0.7";
inline constexpr const char* kOwnUserAgent = "Vandrel/0.1";
// The page reader that blocked pages are retried through: the page's URL is appended to it.
inline constexpr const char* kDefaultWebReaderUrl = "https://r.jina.ai/";

// QYX_WEB_READER_URL trimmed when set and not blank, else the default.
std::string web_reader_base();

// http_request, web_fetch or web_search; not_mine for any other name. `stop` ends the network
// waits, and the call then answers nothing.
ArmReply run_web_tool(std::string_view name, const nlohmann::json& args, std::stop_token stop);

}  // namespace qyx::tools
