// FNV-1a 64: the fingerprint of texts in traces and the file names made from project paths.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qyx::core {

constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// A 64-bit value as 16 lower-case hexadecimal digits, leading zeros kept.
inline std::string hex64(std::uint64_t h) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 0xf];
  return out;
}

// FNV-1a 64 as 16 lower-case hexadecimal digits, leading zeros kept.
inline std::string fnv1a64_hex(std::string_view bytes) { return hex64(fnv1a64(bytes)); }

}  // namespace qyx::core
