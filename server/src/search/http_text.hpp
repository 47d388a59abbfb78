// The text of an HTTP answer as the web tools read it: the body decoded by the charset that its
// content type names (UTF-8 when it names none or one this system does not know), invalid
// sequences replaced by U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace qyx::search {

std::string response_text(std::string_view body, std::string_view content_type);

// The charset parameter of a content type, lower-cased and unquoted; empty when there is none.
std::string content_type_charset(std::string_view content_type);

}  // namespace qyx::search
