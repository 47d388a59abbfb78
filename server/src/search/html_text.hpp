// Plain text out of an HTML page as the web tools show it to the model: tags dropped, the
// common entities decoded, blank lines gone.
#pragma once
#include <string>
#include <string_view>

namespace qyx::search {

// Characters from "<" to the next ">" are dropped and every ">" becomes a blank; then
// "&nbsp;", "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;" are decoded, one after the other in
// that order (so "&amp;lt;" ends as "<"); then every line is trimmed, empty lines are dropped
// and each kept line ends in "\n". Linear in the text's length.
std::string decode_html_entities(std::string_view html);

}  // namespace qyx::search
