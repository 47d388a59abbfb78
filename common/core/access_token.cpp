#include "common/core/access_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qyx::core {

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() looks the provider up on every digest,
// which costs more than hashing a token. Never freed, as it may be used until the process ends.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = ::EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : ::EVP_sha256();
  }();
  return md;
}

// One digest context a thread, set up again for each value: making and freeing one per request
// costs as much as the hash.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  struct Ctx {
    EVP_MD_CTX* p = ::EVP_MD_CTX_new();
    ~Ctx() { ::EVP_MD_CTX_free(p); }
  };
  thread_local Ctx ctx;
  std::array<std::uint8_t, 32> out{};
  unsigned len = 0;
  if (!ctx.p || ::EVP_DigestInit_ex2(ctx.p, sha256_md(), nullptr) != 1 ||
      ::EVP_DigestUpdate(ctx.p, bytes.data(), bytes.size()) != 1 || ::EVP_DigestFinal_ex(ctx.p, out.data(), &len) != 1)
    ::EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr);
  return out;
}

}  // namespace

std::expected<std::string, std::string> new_access_token() {
  std::array<unsigned char, 32> raw{};
  if (::RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return std::unexpected(std::string("the random generator is not ready"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

TokenCheck::TokenCheck(std::string_view expected) : digest_(sha256(expected)), empty_(expected.empty()) {}

bool TokenCheck::matches(std::string_view presented) const {
  const auto got = sha256(presented);
  const bool same = ::CRYPTO_memcmp(got.data(), digest_.data(), got.size()) == 0;
  return same && !empty_;
}

}  // namespace qyx::core
