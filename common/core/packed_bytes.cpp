#include "common/core/packed_bytes.hpp"

#include <zlib.h>

#include <climits>

namespace qyx::core {
namespace {

// A 4 KB window (raw deflate, no header of zlib's own: the size in front says what to expect).
constexpr int kWindowBits = -12;
constexpr int kMemLevel = 5;
constexpr std::size_t kSizeBytes = 8;

}  // namespace

std::vector<std::uint8_t> pack_bytes(std::span<const std::uint8_t> in) {
  // When deflate cannot run (no memory for it, or more than it takes at once) the bytes are
  // kept as they are, behind a size that says so.
  auto raw = [&] {
    std::vector<std::uint8_t> out(kSizeBytes, 0xff);
    out.insert(out.end(), in.begin(), in.end());
    return out;
  };
  if (in.size() > UINT_MAX / 2) return raw();
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) return raw();
  std::vector<std::uint8_t> out(kSizeBytes + deflateBound(&z, static_cast<uLong>(in.size())));
  for (std::size_t i = 0; i < kSizeBytes; ++i) out[i] = static_cast<std::uint8_t>(std::uint64_t{in.size()} >> (8 * i));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data() + kSizeBytes;
  z.avail_out = static_cast<uInt>(out.size() - kSizeBytes);
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return raw();
  out.resize(kSizeBytes + written);
  out.shrink_to_fit();
  return out;
}

std::optional<std::vector<std::uint8_t>> unpack_bytes(std::span<const std::uint8_t> in) {
  if (in.size() < kSizeBytes) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kSizeBytes; ++i) n |= std::uint64_t{in[i]} << (8 * i);
  if (n == UINT64_MAX) return std::vector<std::uint8_t>(in.begin() + kSizeBytes, in.end());
  if (n > UINT_MAX) return std::nullopt;
  // One byte more than expected: room that must stay unused, so that inflate never stops for
  // want of room before it has read the stream's end (and an empty stream has room too).
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n) + 1);
  z_stream z{};
  if (inflateInit2(&z, kWindowBits) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(in.data() + kSizeBytes);
  z.avail_in = static_cast<uInt>(in.size() - kSizeBytes);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.total_out == n && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  out.pop_back();
  return out;
}

}  // namespace qyx::core
