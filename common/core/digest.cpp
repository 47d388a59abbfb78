#include "common/core/digest.hpp"

#include <openssl/evp.h>

#include <memory>

namespace qyx::core {

std::string digest_bytes(Digest algo, std::string_view bytes) {
  const EVP_MD* md = algo == Digest::Md5    ? EVP_md5()
                     : algo == Digest::Sha1 ? EVP_sha1()
                     : algo == Digest::Sha256 ? EVP_sha256()
                                              : EVP_sha512();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string digest_hex(Digest algo, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest_bytes(algo, bytes)) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  return hex;
}

std::optional<Digest> digest_by_name(std::string_view name) {
  if (name == "md5") return Digest::Md5;
  if (name == "sha1") return Digest::Sha1;
  if (name == "sha256") return Digest::Sha256;
  if (name == "sha512") return Digest::Sha512;
  return std::nullopt;
}

}  // namespace qyx::core
