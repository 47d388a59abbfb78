// The words of a text as skill suggestion and the knowledge notes compare them: lower-cased,
// runs of letters, digits, "_" and "-" of at least three characters, each once.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qyx::context {

using WordSet = std::unordered_set<std::string>;

// "Deploy-Script v2, Э!" gives {"deploy-script"}. Ill-formed UTF-8 is repaired first.
WordSet word_set(std::string_view text);

// Calls `fn` with every maximal run of word characters of at least `min_chars` characters of
// `s`, in text order.
void for_each_word_run(std::string_view s, std::size_t min_chars, const std::function<void(std::string_view)>& fn);

// A character words are made of: alphabetic, numeric, "_" or "-".
bool is_word_char(char32_t cp);

// How `word` (one of word_set's words) occurs in `lower` (a lower-cased well-formed text): 2 when
// it is one of the text's words, 1 when it occurs only inside longer ones, 0 when not at all.
// The same answer as a look-up in word_set(lower), without building the set.
int word_occurrence(std::string_view lower, std::string_view word);

}  // namespace qyx::context
