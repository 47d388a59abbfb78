/*
 * Decides character by character, independent of the locale, whether text may stand as a method,
 * field name or field value.
 */
#include "common/net/field_syntax.hpp"

#include <algorithm>

namespace qyx::net {
namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// An empty value passes, whereas is_token refuses empty text.
bool is_visible_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace qyx::net
