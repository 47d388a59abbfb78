// The words, crude stems and match points the prompt brief compares a prompt with tool, skill
// and MCP texts by: lower-cased word runs, one Russian ending or an English plural "s" removed.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::context {

// Distinct stems in ascending byte order.
using StemSet = std::set<std::string, std::less<>>;

// The lower-cased runs of word characters (alphabetic, numeric, "_", "-") of at least two
// characters, in text order, repeats kept.
std::vector<std::string> brief_words(std::string_view text);

// The lower-cased word without the first of its Russian endings that leaves three characters,
// then without a final "s" when more than four bytes remain.
std::string stem_word(std::string_view word);

// 6 points for each distinct stem of the text longer than five bytes that is in `query`, 4 for
// each shorter one.
std::int64_t score_text_match(const StemSet& query, std::string_view text);

}  // namespace qyx::context
