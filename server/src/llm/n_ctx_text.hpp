// Reading the real context size out of a local model server's "too long" error text (an n_ctx
// figure in the llama.cpp style, or "available context size (...)"), so the size can be
// remembered in the context-size cache (remember_n_ctx, context_probe.hpp).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qyx::llm {

// The first usable number after the patterns, tried in a fixed order (not by position):
// "\"n_ctx\":", "\"n_ctx\" :", "n_ctx:", "available context size (", "context size (". A number is
// the first run of ASCII digits after the pattern; one that does not fit 64 bits or is below 512
// passes on to the next pattern.
std::optional<std::uint64_t> parse_n_ctx(std::string_view text);

}  // namespace qyx::llm
