// Message digests on OpenSSL EVP, written as lower-case hexadecimal.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

enum class Digest { Md5, Sha1, Sha256, Sha512 };

// 32, 40, 64 or 128 hex digits.
std::string digest_hex(Digest algo, std::string_view bytes);
// The raw digest: 16, 20, 32 or 64 bytes (empty when OpenSSL fails).
std::string digest_bytes(Digest algo, std::string_view bytes);

// "md5", "sha1", "sha256", "sha512" (exact, lower case); nothing for any other name.
std::optional<Digest> digest_by_name(std::string_view name);

}  // namespace qyx::core
