// Symbol lookup without a language server: the supertypes and subtypes of the class under a
// cursor, and the lines that call or qualify the symbol under it, by a plain bounded scan of
// the project's source files on the server. Also the folder filter of semantic search hits.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::search {

// The identifier at 1-based `line` and `col` of the file (moving right to the next identifier
// character when the cursor is on another one); nothing when there is none.
std::optional<std::string> symbol_at_position(const std::string& path, std::uint64_t line, std::uint64_t col);

struct ClassHeader {
  std::string name;
  std::vector<std::string> bases;
};
// A class declaration on one source line ("class X extends A", "class X(A, B)").
std::optional<ClassHeader> parse_class_decl(std::string_view line);
// Angle-bracket contents dropped, white space trimmed.
std::string clean_type_name(std::string_view text);

// {"supertypes", "subtypes", "source": "ast-fallback", "symbol"}, or the error object when no
// symbol is at the position. Never fails.
nlohmann::json fallback_type_hierarchy(const std::string& path, std::uint64_t line, std::uint64_t col,
                                       const std::string& root);
// {"calls", "source": "rg-fallback", "symbol"}, or the error object.
nlohmann::json fallback_find_references(const std::string& path, std::uint64_t line, std::uint64_t col,
                                        const std::string& root);

// Whether a semantic search hit stays: under the scope prefix, and out of the excluded folders
// unless the request's (lower-cased) path asks for them.
bool keep_search_hit(std::string_view prefix, std::string_view path_arg_lower, const nlohmann::json& hit);
void retain_unexcluded_paths(std::vector<nlohmann::json>& hits, std::string_view prefix, std::string_view path_arg_lower);

}  // namespace qyx::search
