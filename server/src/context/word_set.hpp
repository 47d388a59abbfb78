// The words of a text as skill suggestion and the knowledge notes compare them: lower-cased,
// runs of letters, digits, "_" and "-" of at least three characters, each once.
#pragma once
#include <string>
#include <string_view>
#include <unordered_set>

namespace qyx::context {

using WordSet = std::unordered_set<std::string>;

// "Deploy-Script v2, Э!" gives {"deploy-script"}. Ill-formed UTF-8 is repaired first.
WordSet word_set(std::string_view text);

}  // namespace qyx::context
