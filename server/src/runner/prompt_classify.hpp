// The two word tests a send runs on the user's prompt before planning the turn: whether it
// needs the full agent set-up (project-manager mode) or a short direct answer, and whether it
// asks for fresh facts from the web. Fixed vocabularies of word stems, matched as substrings of
// the Unicode lower-cased prompt.
#pragma once
#include <cstddef>
#include <string_view>

namespace qyx::runner {

// True for project-manager mode, false for simple mode.
bool classify_prompt_complexity(std::string_view prompt, std::size_t images);

// True when the turn should start with a web search: a freshness word and no local action.
bool detect_prompt_intents(std::string_view prompt);

}  // namespace qyx::runner
