// FNV-1a 64: the fingerprint of texts in traces and the file names made from project paths.
// SipHash-1-3: the fingerprint of whole files, the same on every machine and in every run.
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

// SipHash-1-3 (one compression round, three finalisation rounds) under the key (k0, k1), fed
// piece by piece; the result equals that of the whole input hashed at once.
class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1);
  void update(std::string_view bytes);
  std::uint64_t finish() const;

 private:
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;  // the bytes not yet compressed, little-endian
  std::uint64_t total_ = 0;
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace qyx::core
