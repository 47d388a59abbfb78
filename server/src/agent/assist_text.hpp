// Text pre-checks shared by the turn helpers: the key form of project paths (outer quotes
// stripped) and the search text of a request, widened with English finite-element terms.
#pragma once
#include <string>
#include <string_view>

namespace qyx::assist {

// Trims white space and removes one matching pair of outer quotes (both ' or both "), again and
// again until neither applies; a single character or an empty text ends the loop.
std::string unquote_arg(std::string_view text);

// A text without Cyrillic letters (U+0400..U+04FF) comes back unchanged. Otherwise the English
// terms of every Russian finite-element stem found in the lower-cased text are appended (sorted,
// each once, after one space); with no stem found the text is unchanged.
std::string detect_fem_keywords(std::string_view text);

}  // namespace qyx::assist
