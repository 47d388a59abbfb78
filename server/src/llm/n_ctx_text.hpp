// Context refusals in an endpoint's error text: whether a text is one (the wordings of the
// OpenAI-style, Anthropic-style and local model servers), and the real context size it names
// (an n_ctx figure in the llama.cpp style, "available context size (...)", "maximum context
// length is N", "context window of N", "N tokens > M maximum" ...), so the size can be remembered
// in the context-size cache (remember_n_ctx, context_probe.hpp).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qyx::llm {

// True when the lower-cased text holds "exceed_context", "context size", "n_ctx",
// "context_length_exceeded", "context window", "prompt is too long", "input is too long",
// "maximum context length" or "maximum number of tokens allowed", or "context" together with
// "length", "maximum", "too long" or "too many".
bool is_context_refusal(std::string_view error);

// The first usable number after the patterns, tried in a fixed order (not by position):
// "\"n_ctx\":", "\"n_ctx\" :", "n_ctx:", "available context size (", "context size (", where the
// number is the first run of ASCII digits after the pattern; then, with the number right after
// the pattern (spaces and commas allowed in it), "maximum context length is ", "context window of ",
// "context length of ", "tokens > ", "model with ", "maximum number of tokens allowed (". A
// number that does not fit 64 bits or is below 512 passes on to the next pattern.
std::optional<std::uint64_t> parse_n_ctx(std::string_view text);

}  // namespace qyx::llm
