// The syntax of HTTP methods, field names and field values, as both the client and the
// server's handlers check it.
#pragma once
#include <string_view>

namespace qyx::net {

// An HTTP token (a method or a field name): one or more of the RFC 9110 token characters.
bool is_token(std::string_view s);
// A field value that may be sent as it is: tabs and visible ASCII (blanks included) only.
bool is_visible_field_value(std::string_view s);

}  // namespace qyx::net
