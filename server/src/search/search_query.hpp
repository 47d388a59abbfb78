// The code search's query language: words, quoted phrases, OR/AND/NOT, negated words, regular
// expressions and prefixed filters parsed into OR-groups of terms; and the glob of a `lang:`
// name. Parsing never fails.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::search {

struct SearchTerm {
  std::string text;  // as written, quotes removed
  bool regex = false;

  bool operator==(const SearchTerm&) const = default;
};

struct SearchQuery {
  // OR-groups in the order written; every term of one group must match. Never holds an empty
  // group, except the single empty group of a query without positive terms or symbol.
  std::vector<std::vector<SearchTerm>> groups;
  std::vector<std::string> negated;  // lower-cased
  // Filter values exactly as written; empty when absent.
  std::string path;
  std::string file;
  std::string lang;
  std::string symbol;
  std::string repo;
  std::string type;
};

SearchQuery parse_search_query(std::string_view text);

// "*.py" for "py"/"python" (any case) and so on; nothing for a language the table lacks.
std::optional<std::string> lang_glob(std::string_view lang);

}  // namespace qyx::search
