#include "common/core/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace qyx::core {

namespace {

// 6-bit value of each base64 letter; -1 for every other byte.
constexpr std::array<signed char, 256> kB64 = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(abc[i])] = static_cast<signed char>(i);
  return t;
}();

// EVP counts in int: texts go through it in blocks of this many bytes (a multiple of 3 going
// in, of 4 coming back).
constexpr std::size_t kBlock = 3u << 20;

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t in = 0, at = 0;
  while (in < bytes.size()) {
    std::size_t n = std::min(kBlock, bytes.size() - in);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(bytes.data() + in), static_cast<int>(n));
    in += n;
    at += static_cast<std::size_t>(w);
  }
  out.resize(at);
  return out;
}

std::optional<std::uint64_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - pad;
  for (std::size_t i = 0; i < body; ++i)
    if (kB64[static_cast<unsigned char>(text[i])] < 0) return std::nullopt;
  // An encoder leaves the bits past the last whole byte at zero; anything else is not canonical.
  if (pad == 2 && (kB64[static_cast<unsigned char>(text[body - 1])] & 0x0F) != 0) return std::nullopt;
  if (pad == 1 && (kB64[static_cast<unsigned char>(text[body - 1])] & 0x03) != 0) return std::nullopt;
  return text.size() / 4 * 3 - pad;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  auto size = base64_decoded_size(text);
  if (!size) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  // The text is checked above, so EVP only translates.
  constexpr std::size_t kTextBlock = kBlock / 3 * 4;
  std::size_t in = 0, at = 0;
  while (in < text.size()) {
    std::size_t n = std::min(kTextBlock, text.size() - in);
    int w = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(text.data() + in), static_cast<int>(n));
    if (w < 0 || static_cast<std::size_t>(w) != n / 4 * 3) return std::nullopt;
    in += n;
    at += static_cast<std::size_t>(w);
  }
  out.resize(*size);
  return out;
}

}  // namespace qyx::core
