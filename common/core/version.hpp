// Version texts as numbers, for the checks that compare a running program with this build.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace qyx::core {

// The number the text's leading ASCII digits write; 0 without any, and 0 when it does not fit
// 64 bits ("60-beta" → 60, "beta" → 0, "007" → 7).
std::uint64_t parse_leading_digits(std::string_view text);

// (major, minor, patch): trimmed, every leading lower-case "v" dropped, split at "."; each of the
// first three pieces by its leading digits, a missing piece 0.
std::array<std::uint64_t, 3> parse_version_triple(std::string_view text);

}  // namespace qyx::core
