// WCAG 2 contrast of text and background colours, for one pair and for a palette.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

using Rgb = std::array<std::uint8_t, 3>;

// Six hexadecimal digits after any number of leading "#"; nothing for any other text.
std::optional<Rgb> parse_hex_color(std::string_view text);
// (L1 + 0.05) / (L2 + 0.05) of the two relative luminances, the larger first: 1 to 21.
double contrast_ratio(const Rgb& fg, const Rgb& bg);

// contrast_check, palette_a11y; nothing for any other name.
std::optional<tools::ArmReply> contrast_tools(const T2Call& call);

}  // namespace qyx::tier2
