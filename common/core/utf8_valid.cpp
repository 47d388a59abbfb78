#include "common/core/utf8_valid.hpp"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace qyx::core {

namespace {

// The scalar check past `from`, over what the vector loop left.
bool scalar_from(const unsigned char* p, std::size_t n, std::size_t from) {
  return is_valid_utf8_scalar(std::string_view(reinterpret_cast<const char*>(p) + from, n - from));
}

// 32 bytes at a time after Keiser and Lemire ("Validating UTF-8 in less than one instruction
// per byte", 2021): each byte's high nibble, the previous byte's two nibbles and the bytes two
// and three back classify every ill-formed pair and every missing or stray continuation.
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead or ASCII where a continuation belongs
constexpr std::uint8_t kTooLong = 1 << 1;    // a continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // a continuation after a continuation (checked by length)
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define QYX_TABLE16(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

__attribute__((target("avx2"))) inline __m256i prev_n(__m256i input, __m256i prev_input, int n) {
  const __m256i shifted = _mm256_permute2x128_si256(prev_input, input, 0x21);
  switch (n) {
    case 1: return _mm256_alignr_epi8(input, shifted, 15);
    case 2: return _mm256_alignr_epi8(input, shifted, 14);
    default: return _mm256_alignr_epi8(input, shifted, 13);
  }
}

__attribute__((target("avx2"))) inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"))) inline __m256i block_errors(__m256i input, __m256i prev_input) {
  const __m256i prev1 = prev_n(input, prev_input, 1);
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      QYX_TABLE16(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
                  kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                  kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      high_nibbles(prev1));
  constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      QYX_TABLE16(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                  kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                  kLarge | kSurrogate, kLarge, kLarge),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr std::uint8_t kCont1000 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr std::uint8_t kCont1001 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr std::uint8_t kCont101 = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      QYX_TABLE16(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                  kCont1000, kCont1001, kCont101, kCont101, kTooShort, kTooShort, kTooShort, kTooShort),
      high_nibbles(input));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // The third and fourth bytes of three- and four-byte characters must be continuations, and
  // only those may follow a continuation.
  const __m256i prev2 = prev_n(input, prev_input, 2);
  const __m256i prev3 = prev_n(input, prev_input, 3);
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must23_80 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must23_80, special);
}

#undef QYX_TABLE16

__attribute__((target("avx2"))) bool valid_avx2(const unsigned char* p, std::size_t n) {
  __m256i error = _mm256_setzero_si256();
  __m256i prev_input = _mm256_setzero_si256();
  std::size_t i = 0;
  bool prev_ascii = true;
  for (; i + 32 <= n; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const bool ascii = _mm256_movemask_epi8(input) == 0;
    // ASCII after ASCII holds nothing to check: most texts are mostly that.
    if (!(ascii && prev_ascii)) error = _mm256_or_si256(error, block_errors(input, prev_input));
    prev_ascii = ascii;
    prev_input = input;
  }
  if (!_mm256_testz_si256(error, error)) return false;
  if (i == 0) return scalar_from(p, n, 0);
  // The characters wholly inside the blocks are checked; the scalar check goes on from the
  // start of the one that the last block may have cut (at most three bytes back).
  std::size_t from = i - 3;
  while (from < i && (p[from] & 0xC0) == 0x80) ++from;
  return scalar_from(p, n, from);
}

}  // namespace

bool utf8_avx2_available() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool is_valid_utf8_avx2(std::string_view s) {
  if (!utf8_avx2_available()) return is_valid_utf8_scalar(s);
  return valid_avx2(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace qyx::core
