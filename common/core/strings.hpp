// Small text helpers shared by every module.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

// Trims Unicode-agnostic ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Whole text as an unsigned decimal in [0, max]; an optional single leading "+" is allowed when
// allow_plus. No blanks, no other sign.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max, bool allow_plus = true);

// Lower-case ASCII.
std::string ascii_lower(std::string_view s);

// Appends one code point (below 0x110000) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Prefix of at most max_bytes bytes that does not split a UTF-8 character.
std::string_view utf8_cut(std::string_view s, std::size_t max_bytes);

}  // namespace qyx::core
