/*
 * Computes SipHash-1-3 incrementally: update packs input into little-endian 64-bit words and mixes
 * each into the four-word state, and finish finalises a copy of that state. Tail and byte count
 * carry a partial word from one update to the next.
 */
#include "common/core/hash.hpp"

#include <bit>

namespace qyx::core {
namespace {

void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

void compress(std::uint64_t (&v)[4], std::uint64_t m) {
  v[3] ^= m;
  sip_round(v);
  v[0] ^= m;
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL} {}

void SipHash13::update(std::string_view bytes) {
  std::size_t i = 0;
  auto take = [&](unsigned char c) {
    tail_ |= static_cast<std::uint64_t>(c) << (8 * (total_ % 8));
    if (++total_ % 8 == 0) {
      compress(v_, tail_);
      tail_ = 0;
    }
  };
  while (i < bytes.size() && total_ % 8 != 0) take(static_cast<unsigned char>(bytes[i++]));
  // Whole words bypass the tail. This is only reached with total_ at a multiple of 8 and tail_
  // zero, or with too few bytes left to enter.
  for (; i + 8 <= bytes.size(); i += 8, total_ += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(b)]);
    compress(v_, m);
  }
  while (i < bytes.size()) take(static_cast<unsigned char>(bytes[i++]));
}

std::uint64_t SipHash13::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The tail holds at most seven bytes, leaving the top byte for the length modulo 256: "abc"
  // gives 0x0300000000636261.
  compress(v, tail_ | (total_ << 56));
  v[2] ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipHash13 h(k0, k1);
  h.update(bytes);
  return h.finish();
}

}  // namespace qyx::core
