// A model request the endpoint refused with an HTTP status: the turn's error text names the
// status, the endpoint's Retry-After and its own words, and the turn loop and the stop card read
// them back from that text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::llm {

struct HttpFailure {
  int status = 0;
  std::optional<std::uint64_t> retry_after_secs;  // delta-seconds form only
  std::string provider_text;                      // error.message of a JSON body, else the body
};

// "LLM HTTP <status> <reason>[ (Retry-After: <value>)]: <body>".
std::string http_failure_text(int status, std::string_view retry_after, std::string_view body);

// The `error.code` text of an OpenAI-style JSON error body, else "".
std::string provider_error_code(std::string_view body);

// The parts of an error text made by http_failure_text; nothing for any other text.
std::optional<HttpFailure> parse_http_failure(std::string_view error);

// 429: the endpoint limits the rate. 401 and 403: it refused the key; a retry cannot help.
inline bool is_rate_limited(const HttpFailure& f) { return f.status == 429; }
inline bool is_key_refused(const HttpFailure& f) { return f.status == 401 || f.status == 403; }

}  // namespace qyx::llm
