// Standard base64 (RFC 4648 alphabet, "=" padding) on OpenSSL: the encoder and a strict decoder.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

// Padded, no line breaks.
std::string base64_encode(std::string_view bytes);

// The decoded length of a canonical base64 text (see base64_decode_strict), without decoding.
std::optional<std::uint64_t> base64_decoded_size(std::string_view text);

// Canonical base64 only: "=" padding required, no white space, and the unused bits of the last
// character zero, so a text decodes only if it is exactly what an encoder writes.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace qyx::core
