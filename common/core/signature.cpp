/*
 * Turns two base64 texts into raw bytes and hands them, with the message as given, to the Ed25519
 * verifier. The first failing step returns, so the verifier only sees a 32-byte key and a 64-byte
 * signature.
 */
#include "common/core/signature.hpp"

#include "common/core/base64.hpp"
#include "common/core/digest.hpp"

namespace qyx::core {

std::expected<void, SignatureError> verify_detached_signature(std::string_view key_base64, std::string_view message,
                                                              std::string_view signature_base64) {
  using Err = std::unexpected<SignatureError>;
  auto key = base64_decode(key_base64);
  if (!key) return Err(SignatureError{SignatureFault::key_encoding, key.error()});
  if (key->size() != 32)
    return Err(SignatureError{SignatureFault::key_length, "public key must be 32 bytes, got " + std::to_string(key->size())});
  auto sig = base64_decode(signature_base64);
  if (!sig) return Err(SignatureError{SignatureFault::signature_encoding, sig.error()});
  if (sig->size() != 64)
    return Err(SignatureError{SignatureFault::signature_length, "signature must be 64 bytes, got " + std::to_string(sig->size())});
  if (auto v = ed25519_verify(*key, message, *sig); !v) {
    // The verifier tells its failures apart only by text, so this literal must match its wording;
    // otherwise a mismatch would be reported as a verifier fault.
    const bool mismatch = v.error() == "signature does not verify";
    return Err(SignatureError{mismatch ? SignatureFault::mismatch : SignatureFault::verifier, v.error()});
  }
  return {};
}

}  // namespace qyx::core
