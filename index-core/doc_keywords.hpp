// A file's leading documentation (a Markdown file's first lines, else its first comment or
// docstring lines) and the search words of a file: from its path, its symbol names and that
// documentation.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qyx::index {

inline constexpr std::size_t kMaxFileKeywords = 120;

// `ext` lower-cased; possibly empty.
std::string extract_file_doc(std::string_view ext, std::string_view text);
// Lower-cased words in ascending byte order, without repeats, at most kMaxFileKeywords (the
// smallest); `path` relative with "/".
std::vector<std::string> extract_file_keywords(std::string_view path, const std::vector<std::string>& names,
                                               std::string_view doc);

}  // namespace qyx::index
