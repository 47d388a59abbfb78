/*
 * Computes digests through OpenSSL's EVP interface and checks Ed25519 signatures. Input in memory
 * goes through digest_bytes, whose raw result digest_hex turns into text with hex_lower.
 * sha256_file_hex feeds a context of its own block by block, so a large file is never held whole
 * in memory. The OpenSSL objects sit in unique_ptrs, which free them on every early return.
 */
#include "common/core/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/core/os_error.hpp"

namespace qyx::core {

std::string digest_bytes(Digest algo, std::string_view bytes) {
  const EVP_MD* md = algo == Digest::Md5    ? EVP_md5()
                     : algo == Digest::Sha1 ? EVP_sha1()
                     : algo == Digest::Sha256 ? EVP_sha256()
                                              : EVP_sha512();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Each of these calls returns 1 on success. The chain stops at the first failure, and the empty
  // result makes digest_hex return an empty text as well.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    return {};
  // The length is passed because a digest may contain zero bytes, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // unsigned char keeps the index from going negative for bytes above 0x7F. Byte 0xAF gives index
  // 10 and then 15, so "af".
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  return hex;
}

std::string digest_hex(Digest algo, std::string_view bytes) { return hex_lower(digest_bytes(algo, bytes)); }

std::string json_sha256(const nlohmann::json& value) {
  // dump() would throw on a text that is not valid UTF-8; to_msgpack takes its bytes unchecked.
  const std::vector<std::uint8_t> bytes = nlohmann::json::to_msgpack(value);
  return digest_bytes(Digest::Sha256, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(os_error_text(errno));
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(f, &std::fclose);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected("sha256 unavailable");
  std::vector<char> block(64 * 1024);
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), f);
    if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) return std::unexpected("sha256 failed");
    // A short read means the end or an error, and ferror tells them apart, so a failed read never
    // gives the digest of half a file. A file of 131072 bytes fills two blocks and ends on a third
    // read of 0 bytes.
    if (n < block.size()) {
      if (std::ferror(f)) return std::unexpected(os_error_text(errno));
      break;
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::unexpected("sha256 failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::expected<void, std::string> ed25519_verify(std::string_view public_key, std::string_view message,
                                                std::string_view signature) {
  if (public_key.size() != 32) return std::unexpected("public key must be 32 bytes, got " + std::to_string(public_key.size()));
  if (signature.size() != 64)
    return std::unexpected("signature must be 64 bytes, got " + std::to_string(signature.size()));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return std::unexpected("invalid Ed25519 public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing. It also needs the whole
  // message at once, hence the one-shot EVP_DigestVerify instead of updates.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::unexpected("Ed25519 verifier unavailable");
  // Only 1 means a match; 0 and negative results are both refused.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return std::unexpected("signature does not verify");
  return {};
}

std::optional<Digest> digest_by_name(std::string_view name) {
  if (name == "md5") return Digest::Md5;
  if (name == "sha1") return Digest::Sha1;
  if (name == "sha256") return Digest::Sha256;
  if (name == "sha512") return Digest::Sha512;
  return std::nullopt;
}

}  // namespace qyx::core
