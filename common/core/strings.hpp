// Small text helpers shared by every module.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

// Trims Unicode-agnostic ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim(std::string_view s);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut off.
bool is_valid_utf8(std::string_view s);

// The character that starts at s[i] (i < s.size()) when a well-formed one does, and i moves
// past it. Otherwise nothing, and i moves past the maximal ill-formed subpart there: at least
// one byte, and all the bytes that one U+FFFD stands for in a lossy reading.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);

// The text with every maximal ill-formed subpart replaced by U+FFFD (the reading ICU, the
// stream decoder and the tokenizer share); well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view s);

// Whole text as an unsigned decimal in [0, max]; an optional single leading "+" is allowed when
// allow_plus. No blanks, no other sign.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max, bool allow_plus = true);

// Lower-case ASCII.
std::string ascii_lower(std::string_view s);

// Equal when ASCII letters are compared without their case; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b);

// Exactly `n` lower-case hex digits (0-9, a-f).
bool is_lower_hex(std::string_view s, std::size_t n);

// Whether `needle` occurs in `hay` (bytes, case as given).
inline bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Appends one code point (below 0x110000) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Prefix of at most max_bytes bytes that does not split a UTF-8 character.
std::string_view utf8_cut(std::string_view s, std::size_t max_bytes);

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t utf8_length(std::string_view s);
// The first max_chars characters of UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars);
// The last max_chars characters of UTF-8 text (all of it when shorter). Stray continuation
// bytes belong to the character before them, so no well-formed character is split.
std::string_view utf8_suffix(std::string_view s, std::size_t max_chars);

// Bytes of the white-space character (Unicode White_Space property) that starts at s[i], or 0.
std::size_t unicode_space_len(std::string_view s, std::size_t i);
// Trims Unicode white space (NBSP, ideographic space ... as well as ASCII) at both ends.
std::string_view trim_unicode(std::string_view s);

// The text as a view, for readers that take an optional view; `value` must outlive it.
inline std::optional<std::string_view> as_view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

}  // namespace qyx::core
