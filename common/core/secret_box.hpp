// Secrets kept in files readable by the user only: AES-256-GCM under a random key that lives
// in a 0600 key file beside them. A sealed value is text: a fixed marker and base64 of
// nonce, ciphertext and tag. There is no built-in key.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::core {

// True when the text has the sealed form's marker (whether or not it opens).
bool is_sealed(std::string_view text);

// Seals plain text with the key of key_file, which is created (32 random bytes, 0600) when it
// does not exist yet. Safe from many threads and processes: the first key written wins.
std::expected<std::string, std::string> seal_secret(const std::filesystem::path& key_file, std::string_view plain);

// Opens a sealed value. Fails without a key file, with another key, or on damaged text; the
// error never holds the secret.
std::expected<std::string, std::string> open_secret(const std::filesystem::path& key_file, std::string_view sealed);

}  // namespace qyx::core
