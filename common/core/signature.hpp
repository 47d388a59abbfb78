// The one check of a detached Ed25519 signature that every signed download goes through (the
// updater's release manifest, a plugin bundle): the key and the signature in standard base64.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace qyx::core {

enum class SignatureFault {
  key_encoding,        // the key is not base64
  key_length,          // the key is not 32 bytes
  signature_encoding,  // the signature is not base64
  signature_length,    // the signature is not 64 bytes
  mismatch,            // a well-formed signature that does not verify
  verifier,            // the key is refused or the verifier is unavailable
};
struct SignatureError {
  SignatureFault fault;
  std::string detail;  // the decoder's or verifier's own words
};

// Decodes the key, then the signature, checks their lengths and verifies `message`; the first
// fault found. Callers word the fault for their own users.
std::expected<void, SignatureError> verify_detached_signature(std::string_view key_base64, std::string_view message,
                                                              std::string_view signature_base64);

}  // namespace qyx::core
