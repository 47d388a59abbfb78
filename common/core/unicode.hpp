// Unicode lower-casing on ICU (root locale), for matching texts without regard to case.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

// Full Unicode lower case (root locale: no Turkish or Lithuanian rules; final sigma by its
// context). Ill-formed UTF-8 is repaired first as utf8_lossy repairs it.
std::string unicode_lower(std::string_view text);

// The same lower case of well-formed text, in a buffer of the calling thread that the next call
// on that thread reuses; nothing for ill-formed text. For loops over many texts, where an
// allocation per text would cost more than the lower-casing.
std::optional<std::string_view> unicode_lower_view(std::string_view text);

// The Unicode Alphabetic property of one code point.
bool is_alphabetic(char32_t cp);
// Alphabetic, or a number of any script (general categories Nd, Nl, No): letters and digits in
// the Unicode sense.
bool is_alphanumeric(char32_t cp);
// A numeric character: general category Nd, Nl or No.
bool is_numeric(char32_t cp);
// The Unicode Uppercase property: A-Z and every other upper-case letter (and the few
// upper-case symbols such as the circled capitals).
bool is_upper(char32_t cp);

}  // namespace qyx::core
