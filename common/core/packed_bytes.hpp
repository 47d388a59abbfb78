// Bytes set aside in a fraction of their size: zlib's deflate at its fastest level, with a small
// window so that packing costs little memory beside the bytes (about 30 KB). For what a waiting
// task keeps for a while and reads back once, such as a turn's conversation while its request
// streams. Text packs to a third of its size or less.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qyx::core {

// The packed form of `in`: its size, then the deflated bytes.
std::vector<std::uint8_t> pack_bytes(std::span<const std::uint8_t> in);

// The bytes `in` is the packed form of; nothing when it is not one (cut short, or its size and
// its stream disagree). There is no checksum: the packed form is for memory, not for files.
std::optional<std::vector<std::uint8_t>> unpack_bytes(std::span<const std::uint8_t> in);

}  // namespace qyx::core
