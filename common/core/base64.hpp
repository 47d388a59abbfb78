// Standard base64 (RFC 4648 alphabet, "=" padding) on OpenSSL: the encoder and a strict decoder.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

// Padded, no line breaks.
std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-" and "_") without padding (RFC 4648, section 5).
std::string base64url_encode(std::string_view bytes);

// The decoded length of a canonical base64 text (see base64_decode_strict), without decoding.
std::optional<std::uint64_t> base64_decoded_size(std::string_view text);
// The same check, saying why a text is refused: "Invalid symbol {byte}, offset {i}." (a byte
// outside the alphabet, or a "=" before the end), "Invalid input length: {n}" (n symbols
// cannot end in whole bytes), "Invalid padding" (missing or extra "="), or "Invalid last
// symbol {byte}, offset {i}." (unused bits of the last symbol not zero).
std::expected<std::uint64_t, std::string> base64_check(std::string_view text);

// Canonical base64 only: "=" padding required, no white space, and the unused bits of the last
// character zero, so a text decodes only if it is exactly what an encoder writes.
std::optional<std::string> base64_decode_strict(std::string_view text);
// As base64_decode_strict, with base64_check's reason on failure.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace qyx::core
