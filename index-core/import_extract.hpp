// The modules and files one source file names (import and use lines, require and dynamic
// import calls, C# using directives, CSS imports and url(), HTML src/href, Markdown links),
// kept as written: resolving them to indexed files is module_resolve's work.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::index {

// Entries past which extraction stops at the end of a line, and the byte bound of one entry.
inline constexpr std::size_t kMaxFileImports = 150;
inline constexpr std::size_t kMaxImportBytes = 300;

// The import strings of a text, in found order, without repeats; `ext` lower-cased.
std::vector<std::string> extract_file_imports(std::string_view ext, std::string_view text);

// Adds the candidate, trimmed of white space, then of '"', '\'', ';' and ',' at both ends and
// ')' at the end, when it is 1 to 299 bytes and not already in the list.
void push_import(std::vector<std::string>& list, std::string_view candidate);
// The text between the first quote (' or ") that is closed again and its closing quote.
std::optional<std::string_view> first_quoted_text(std::string_view text);
// False for an empty link, a fragment ("#..."), a web, mail, telephone, script or data
// address and a protocol-relative one ("//..."); true for a link into the project.
bool is_local_link(std::string_view text);

}  // namespace qyx::index
