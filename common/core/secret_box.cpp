#include "common/core/secret_box.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/core/base64.hpp"
#include "common/core/fs.hpp"

namespace qyx::core {

namespace {

constexpr std::string_view kMarker = "qyx-sealed:v1:";
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::expected<std::string, std::string> read_key(const std::filesystem::path& key_file) {
  auto key = read_file(key_file);
  if (!key) return std::unexpected("secret key " + key_file.string() + " cannot be read");
  if (key->size() != kKeyLen) return std::unexpected("secret key " + key_file.string() + " is damaged");
  return std::move(*key);
}

// A new key is written whole under a name of its own and linked to the key name, which fails
// when another writer got there first: nobody ever sees half a key or replaces one in use.
std::expected<std::string, std::string> key_for_sealing(const std::filesystem::path& key_file) {
  if (auto key = read_key(key_file)) return key;
  std::error_code ec;
  if (std::filesystem::exists(key_file, ec)) return read_key(key_file);
  std::string fresh(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(kKeyLen)) != 1)
    return std::unexpected("no random bytes for a secret key");
  unsigned char tag[8];
  if (RAND_bytes(tag, sizeof tag) != 1) return std::unexpected("no random bytes for a secret key");
  std::string suffix = ".new-";
  for (unsigned char b : tag) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
  auto staged = key_file;
  staged += suffix;
  if (auto w = write_atomic(staged, fresh, 0600); !w) return std::unexpected(w.error());
  const int linked = ::link(staged.c_str(), key_file.c_str());
  const int err = errno;
  ::unlink(staged.c_str());
  if (linked != 0 && err != EEXIST) return std::unexpected(key_file.string() + ": " + std::strerror(err));
  return read_key(key_file);
}

}  // namespace

bool is_sealed(std::string_view text) { return text.starts_with(kMarker); }

std::expected<std::string, std::string> seal_secret(const std::filesystem::path& key_file, std::string_view plain) {
  auto key = key_for_sealing(key_file);
  if (!key) return std::unexpected(key.error());
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, static_cast<int>(kNonceLen)) != 1) return std::unexpected("no random bytes for a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          bytes + kNonceLen + plain.size()) != 1)
    return std::unexpected("sealing failed");
  return std::string(kMarker) + base64_encode(out);
}

std::expected<std::string, std::string> open_secret(const std::filesystem::path& key_file, std::string_view sealed) {
  if (!is_sealed(sealed)) return std::unexpected("not a sealed value");
  auto raw = base64_decode_strict(sealed.substr(kMarker.size()));
  if (!raw || raw->size() < kNonceLen + kTagLen) return std::unexpected("sealed value is damaged");
  auto key = read_key(key_file);
  if (!key) return std::unexpected(key.error());
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  const std::size_t n = raw->size() - kNonceLen - kTagLen;
  std::string plain(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceLen,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), bytes + kNonceLen + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1)
    return std::unexpected("sealed value does not open with this key");
  return plain;
}

}  // namespace qyx::core
