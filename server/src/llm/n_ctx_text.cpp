/*
 * Reads the error texts of endpoints: is_context_refusal tells whether a text complains about the
 * context length, and parse_n_ctx takes the window size out of it. parse_n_ctx first looks for
 * field-like patterns in the text as it came, then for prose wordings in a lowered copy, and
 * returns the first number that reaches kMinContext.
 */
#include "llm/n_ctx_text.hpp"

#include <array>
#include <string>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::llm {

namespace {

// A smaller number is not believed to be a window size; the search goes on with the next pattern
// or place.
constexpr std::uint64_t kMinContext = 512;

// Digits right at the start of the text, read through the thousands separators some
// endpoints write ("65,536").
std::optional<std::uint64_t> adjacent_number(std::string_view rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // "65,536 tokens" gives 65536: a comma is skipped once a digit has been read, and any other
  // character ends the number. A text that starts with a comma or a letter gives nothing.
  std::string digits;
  for (char c : rest) {
    if (c >= '0' && c <= '9')
      digits += c;
    else if (c != ',' || digits.empty())
      break;
  }
  if (digits.empty()) return std::nullopt;
  return core::parse_unsigned(digits, UINT64_MAX, false);
}

}  // namespace

bool is_context_refusal(std::string_view error) {
  const std::string lower = core::unicode_lower(error);
  auto has = [&](std::string_view f) { return lower.find(f) != std::string::npos; };
  for (std::string_view f : {"exceed_context", "context size", "n_ctx", "context_length_exceeded", "context window",
                             "prompt is too long", "input is too long", "maximum context length",
                             "maximum number of tokens allowed"})
    if (has(f)) return true;
  // "context" alone is too common, so a second word must confirm it: "Context has too many tokens"
  // counts, "no context given" does not.
  return has("context") && (has("length") || has("maximum") || has("too long") || has("too many"));
}

std::optional<std::uint64_t> parse_n_ctx(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kPatterns{
      "\"n_ctx\":", "\"n_ctx\" :", "n_ctx:", "available context size (", "context size ("};
  for (std::string_view p : kPatterns) {
    auto at = text.find(p);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + p.size());
    // The digits need not follow the pattern directly, but only the pattern's first occurrence is
    // looked at.
    auto d = rest.find_first_of("0123456789");
    if (d == std::string_view::npos) continue;
    rest.remove_prefix(d);
    auto end = rest.find_first_not_of("0123456789");
    auto n = core::parse_unsigned(rest.substr(0, end), UINT64_MAX, false);
    if (n && *n >= kMinContext) return n;
  }
  // The wordings of hosted endpoints name the window right after their words.
  static constexpr std::array<std::string_view, 6> kAdjacent{"maximum context length is ", "context window of ",
                                                             "context length of ",         "tokens > ",
                                                             "model with ",                "maximum number of tokens allowed ("};
  // The wordings are written in lower case, so they are compared with a lowered copy; digits and
  // commas are unchanged by that.
  const std::string lower = core::ascii_lower(text);
  for (std::string_view p : kAdjacent)
    for (auto at = lower.find(p); at != std::string::npos; at = lower.find(p, at + 1))
      if (auto n = adjacent_number(std::string_view(lower).substr(at + p.size())); n && *n >= kMinContext) return n;
  return std::nullopt;
}

}  // namespace qyx::llm
