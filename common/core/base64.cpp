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

std::string invalid_symbol(const char* what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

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

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::expected<std::uint64_t, std::string> base64_check(std::string_view text) {
  std::size_t body = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (body == text.size()) body = i;
      continue;
    }
    // A letter after padding: the padding stood in the middle.
    if (body != text.size()) return std::unexpected(invalid_symbol("Invalid symbol", '=', body));
    if (kB64[c] < 0) return std::unexpected(invalid_symbol("Invalid symbol", c, i));
  }
  const std::size_t pad = text.size() - body;
  if (body % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(body));
  if (pad != (4 - body % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  // An encoder leaves the bits past the last whole byte at zero; anything else is not canonical.
  if (pad > 0) {
    const auto last = static_cast<unsigned char>(text[body - 1]);
    if ((kB64[last] & (pad == 2 ? 0x0F : 0x03)) != 0)
      return std::unexpected(invalid_symbol("Invalid last symbol", last, body - 1));
  }
  return text.size() / 4 * 3 - pad;
}

std::optional<std::uint64_t> base64_decoded_size(std::string_view text) {
  auto size = base64_check(text);
  if (!size) return std::nullopt;
  return *size;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto size = base64_check(text);
  if (!size) return std::unexpected(std::move(size.error()));
  std::string out(text.size() / 4 * 3, '\0');
  // The text is checked above, so EVP only translates.
  constexpr std::size_t kTextBlock = kBlock / 3 * 4;
  std::size_t in = 0, at = 0;
  while (in < text.size()) {
    std::size_t n = std::min(kTextBlock, text.size() - in);
    int w = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(text.data() + in), static_cast<int>(n));
    if (w < 0 || static_cast<std::size_t>(w) != n / 4 * 3) return std::unexpected(std::string("Invalid padding"));
    in += n;
    at += static_cast<std::size_t>(w);
  }
  out.resize(*size);
  return out;
}

}  // namespace qyx::core
