// Message digests on OpenSSL EVP, written as lower-case hexadecimal.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {

enum class Digest { Md5, Sha1, Sha256, Sha512 };

// 32, 40, 64 or 128 hex digits.
std::string digest_hex(Digest algo, std::string_view bytes);
// Bytes as lower-case hexadecimal, two digits each.
std::string hex_lower(std::string_view bytes);
// The SHA-256 of a file's content, read in 64 KiB blocks; the system's error text when it
// cannot be opened or read.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);
// Ed25519 (RFC 8032) over `message` with a raw 32-byte key and a 64-byte signature; why not.
std::expected<void, std::string> ed25519_verify(std::string_view public_key, std::string_view message,
                                                std::string_view signature);
// The raw digest: 16, 20, 32 or 64 bytes (empty when OpenSSL fails).
std::string digest_bytes(Digest algo, std::string_view bytes);

// The raw SHA-256 of the value's MessagePack form, which holds every text's bytes as they are:
// two values have one digest only when they are the same, whatever bytes their texts hold.
std::string json_sha256(const nlohmann::json& value);

// "md5", "sha1", "sha256", "sha512" (exact, lower case); nothing for any other name.
std::optional<Digest> digest_by_name(std::string_view name);

}  // namespace qyx::core
