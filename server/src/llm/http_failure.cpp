/*
 * Turns a refused model request into one error text and reads the status, the wait and the
 * provider's words back out of such a text. Writer and parser share kHead and kRetryAfter and the
 * ": " before the body, so a change of the format in http_failure_text has to be matched in
 * parse_http_failure. provider_error_code works on the raw body, not on the combined text.
 */
#include "llm/http_failure.hpp"

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"

namespace qyx::llm {

namespace {

constexpr std::string_view kHead = "LLM HTTP ";
constexpr std::string_view kRetryAfter = " (Retry-After: ";

std::optional<std::uint64_t> delta_seconds(std::string_view v) {
  v = core::trim(v);
  // Nine digits at most, so the sum below cannot overflow. The date form of Retry-After fails the
  // digit check and gives nothing.
  if (v.empty() || v.size() > 9) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The provider's message of an OpenAI-style error body, else the body as it came.
std::string provider_words(std::string_view body) {
  if (auto doc = core::parse_json(body); doc && doc->is_object()) {
    const auto err = doc->find("error");
    if (err != doc->end() && err->is_object())
      if (auto m = err->find("message"); m != err->end() && m->is_string()) return m->get<std::string>();
    // Some bodies carry the error as plain text: {"error":"busy"} gives "busy". An error object
    // without a message text falls through to a top-level "message" and then to the whole body.
    if (err != doc->end() && err->is_string()) return err->get<std::string>();
    if (auto m = doc->find("message"); m != doc->end() && m->is_string()) return m->get<std::string>();
  }
  return std::string(core::trim(body));
}

}  // namespace

std::string provider_error_code(std::string_view body) {
  if (auto doc = core::parse_json(body); doc && doc->is_object())
    if (const auto err = doc->find("error"); err != doc->end() && err->is_object())
      if (const auto code = err->find("code"); code != err->end() && code->is_string()) return code->get<std::string>();
  return {};
}

std::string http_failure_text(int status, std::string_view retry_after, std::string_view body) {
  std::string_view phrase = net::reason_phrase(status);
  std::string text = std::string(kHead) + std::to_string(status) + " " +
                     (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
  // Only what can be read back: a value with no ")" in it.
  retry_after = core::trim(retry_after);
  if (!retry_after.empty() && retry_after.find(')') == std::string_view::npos)
    text += std::string(kRetryAfter) + std::string(retry_after) + ")";
  return text + ": " + std::string(body);
}

std::optional<HttpFailure> parse_http_failure(std::string_view error) {
  if (!error.starts_with(kHead)) return std::nullopt;
  std::string_view rest = error.substr(kHead.size());
  HttpFailure f;
  std::size_t i = 0;
  while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') f.status = f.status * 10 + (rest[i++] - '0');
  if (i != 3) return std::nullopt;
  // In "429 Too Many Requests (Retry-After: 30): slow down" the first ": " is the one inside
  // kRetryAfter, two characters before its end, which is what the next test compares. If the same
  // words appear only in the body, an earlier ": " ends the head and they are not taken for the
  // header.
  auto colon = rest.find(": ");
  // The Retry-After part is the one whose own ": " comes first; a body may say anything.
  if (const auto at = rest.find(kRetryAfter); at != std::string_view::npos && colon == at + kRetryAfter.size() - 2) {
    const auto close = rest.find(')', at);
    if (close != std::string_view::npos) {
      f.retry_after_secs = delta_seconds(rest.substr(at + kRetryAfter.size(), close - at - kRetryAfter.size()));
      // Searched again from the ")", so the body starts after the whole part even when the value
      // gave no number.
      colon = rest.find(": ", close);
    }
  }
  // Without a ": " the status is still returned, with empty provider text.
  if (colon != std::string_view::npos) f.provider_text = provider_words(rest.substr(colon + 2));
  return f;
}

}  // namespace qyx::llm
